// The language rule and the text tables: which form and direction each stored value selects,
// that the Persian forms keep the exact code points they must have, and that the services'
// messages read the same, in English, whatever the language.

#include <QtTest>

#include <QRegularExpression>

#include "services/DevicePairing.hpp"
#include "services/LaunchctlRunner.hpp"
#include "services/ServiceOrigin.hpp"
#include "services/Texts.hpp"
#include "services/UserMessage.hpp"

using texts::Id;
using texts::MessageId;

// Registering Id and AppError as metatypes lets them serve as QTest data columns and be read back
// with QFETCH; without these lines the data tables below would not compile.
Q_DECLARE_METATYPE(Id)
Q_DECLARE_METATYPE(AppError)

namespace {

// Every Id, for checks that run over the whole table.
QList<Id> allIds() {
  // The loop casts every integer from 0 to kIdCount - 1 to Id, so the whole-table checks cover
  // exactly that range and no Id value outside it.
  QList<Id> ids;
  for (int i = 0; i < texts::kIdCount; ++i) ids << static_cast<Id>(i);
  return ids;
}

// Writes each UCS-4 code point as U+ followed by at least four upper-case hex digits, separated by
// spaces. For example, a string holding 0x41 and 0x200C gives "U+0041 U+200C": 0x200C is formatted
// as "200c", and toUpper on the whole text turns it into "200C".
QString codePoints(const QString& s) {
  QStringList out;
  for (char32_t c : s.toUcs4()) out << QStringLiteral("U+%1").arg(uint(c), 4, 16, QChar('0')).toUpper();
  return out.join(' ');
}

}  // namespace

// Built with QTEST_APPLESS_MAIN, so every check here works on plain strings and values and never
// creates a widget.
class TextsTest : public QObject {
  Q_OBJECT

 private slots:
  // Only the exact lower-case "fa" selects Persian. Capitals, region tags such as "fa-IR", a
  // trailing space and the empty string all fall back to English. The rule is therefore an exact
  // match, not a prefix or case-insensitive test.
  void languageRule_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("persian");
    QTest::newRow("fa is Persian") << "fa" << true;
    QTest::newRow("en is English") << "en" << false;
    QTest::newRow("capital Fa is English") << "Fa" << false;
    QTest::newRow("FA is English") << "FA" << false;
    QTest::newRow("empty is English") << "" << false;
    QTest::newRow("en-US is English") << "en-US" << false;
    QTest::newRow("fa-IR is English") << "fa-IR" << false;
    QTest::newRow("fa with a space is English") << "fa " << false;
  }

  // One boolean decides all three outputs: the layout direction, a known title, and every table
  // entry. Each entry must equal persian(id) or english(id) for the chosen side, so no Id may mix
  // the two forms.
  void languageRule() {
    QFETCH(QString, language);
    QFETCH(bool, persian);
    QCOMPARE(texts::isPersian(language), persian);
    QCOMPARE(texts::direction(language), persian ? Qt::RightToLeft : Qt::LeftToRight);
    QCOMPARE(texts::text(Id::Connected, language), persian ? QStringLiteral(u"متصل") : QStringLiteral("Connected"));
    for (Id id : allIds()) {
      QCOMPARE(texts::text(id, language), persian ? texts::persian(id) : texts::english(id));
    }
  }

  // Spelled out code point by code point so that a look-alike letter or a lost joiner
  // shows in the failure message.
  void exactPersianForms_data() {
    QTest::addColumn<Id>("id");
    QTest::addColumn<QList<uint>>("expected");
    QTest::newRow("Activity, joiner after فعالیت")
        << Id::Activity << QList<uint>{0x0641, 0x0639, 0x0627, 0x0644, 0x06CC, 0x062A, 0x200C, 0x0647, 0x0627};
    QTest::newRow("Refresh, joiner after به")
        << Id::Refresh
        << QList<uint>{0x0628, 0x0647, 0x200C, 0x0631, 0x0648, 0x0632, 0x0631, 0x0633, 0x0627, 0x0646, 0x06CC};
    QTest::newRow("Connecting, single ellipsis")
        << Id::Connecting << QList<uint>{0x062F, 0x0631, 0x0020, 0x062D, 0x0627, 0x0644, 0x0020,
                                         0x0627, 0x062A, 0x0635, 0x0627, 0x0644, 0x2026};
    QTest::newRow("Settings, Persian yeh")
        << Id::Settings << QList<uint>{0x062A, 0x0646, 0x0638, 0x06CC, 0x0645, 0x0627, 0x062A};
  }

  void exactPersianForms() {
    QFETCH(Id, id);
    QFETCH(QList<uint>, expected);
    QList<uint> actual;
    // Converting to UCS-4 makes each list entry a single code point. Every expected value here
    // lies below 0x10000, so the count also matches the number of QChar units.
    for (char32_t c : texts::persian(id).toUcs4()) actual << uint(c);
    // On a mismatch the failure message lists the actual code points through codePoints, so the
    // one that differs can be compared directly against the expected list.
    QVERIFY2(actual == expected, qPrintable(codePoints(texts::persian(id))));
  }

  // Rows expecting 0 guard the other direction: no joiner may appear where none belongs.
  void joinerCounts_data() {
    QTest::addColumn<Id>("id");
    QTest::addColumn<int>("joiners");
    QTest::newRow("Open activity") << Id::OpenActivity << 1;
    QTest::newRow("Close activity") << Id::CloseActivity << 1;
    QTest::newRow("Selected folders") << Id::ModeRestricted << 2;
    QTest::newRow("Full access note") << Id::FullAccessNote << 2;
    QTest::newRow("Permissions note") << Id::PermissionsNote << 1;
    QTest::newRow("Reconnect note") << Id::ReconnectNote << 2;
    QTest::newRow("Manage account") << Id::ManageAccount << 1;
    QTest::newRow("Device permissions has none") << Id::DevicePermissions << 0;
    QTest::newRow("Disconnect has none") << Id::Disconnect << 0;
  }

  void joinerCounts() {
    QFETCH(Id, id);
    QFETCH(int, joiners);
    // count(QChar) counts UTF-16 units equal to 0x200C, the same code point the row names call the
    // joiner.
    QCOMPARE(texts::persian(id).count(QChar(0x200C)), joiners);
  }

  // No Arabic yeh or kaf, no three-dot ellipsis, no empty form anywhere in the table.
  void wholeTableIsClean() {
    // Four checks are made for each Id: both forms are non-empty, the Persian form has neither
    // 0x064A nor 0x0643, neither form has three periods, and the two forms differ. The last check
    // makes an entry copied untranslated from English fail.
    for (Id id : allIds()) {
      const QString fa = texts::persian(id);
      const QString en = texts::english(id);
      QVERIFY2(!fa.isEmpty() && !en.isEmpty(), qPrintable(en));
      QVERIFY2(!fa.contains(QChar(0x064A)) && !fa.contains(QChar(0x0643)), qPrintable(codePoints(fa)));
      QVERIFY2(!fa.contains(QStringLiteral("...")) && !en.contains(QStringLiteral("...")), qPrintable(en));
      QVERIFY2(fa != en, qPrintable(en));
    }
    // English also uses the single ellipsis character U+2026 rather than three periods, so it
    // stays consistent with the rule checked above.
    QCOMPARE(texts::english(Id::Connecting), QStringLiteral(u"Connecting\u2026"));
    QCOMPARE(texts::english(Id::ModeRestricted), QStringLiteral("Selected folders (read only)"));
    QCOMPARE(texts::persian(Id::ReconnectAccount), QStringLiteral(u"تأیید دوباره / تغییر حساب Halvek"));
    // kPersianOption and kCursorMark are UTF-16 constants, read with fromUtf16 up to their
    // terminating null.
    QCOMPARE(QString::fromUtf16(texts::kPersianOption), QStringLiteral(u"فارسی"));
    QCOMPARE(QString::fromUtf16(texts::kCursorMark), QString(QChar(0x258C)));
  }

  // The services' messages are English only: every one is there, in plain English with no
  // Persian letter, and a message with a value marks where it goes.
  void serviceMessagesAreEnglishOnly() {
    // The class spans the whole 0x0600 to 0x06FF block plus the joiner, so any Persian letter or
    // joiner in a service message fails.
    const QRegularExpression arabicScript(QStringLiteral("[\\x{0600}-\\x{06FF}\\x{200C}]"));
    // Each message in this list must hold exactly one %1 and every other message none. A
    // placeholder added to a message therefore has to be added here as well.
    const QList<MessageId> withValue = {
        MessageId::AgentCouldNotStart,  MessageId::ResponseUnreadable, MessageId::MissingMember,
        MessageId::MemberNotString,     MessageId::MemberNotInteger,   MessageId::MemberNotBoolean,
        MessageId::ServerRefusedDevice, MessageId::JobNotPropertyList, MessageId::UnsupportedOrigin};
    for (int i = 0; i < texts::kMessageIdCount; ++i) {
      const MessageId id = static_cast<MessageId>(i);
      const QString text = texts::message(id);
      // Requiring at least one ASCII letter rejects a message made only of digits, punctuation or
      // other scripts.
      QVERIFY2(!text.isEmpty() && text.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))), qPrintable(text));
      QVERIFY2(!text.contains(arabicScript), qPrintable(codePoints(text)));
      QVERIFY2(!text.contains(QStringLiteral("...")), qPrintable(text));
      QCOMPARE(text.count(QStringLiteral("%1")), withValue.contains(id) ? 1 : 0);
    }
    QCOMPARE(texts::message(MessageId::ApproveInBrowser), QStringLiteral("Approve the connection in your browser."));
    QCOMPARE(texts::message(MessageId::UnsupportedOrigin),
             QStringLiteral("Unsupported Kavro service origin \"%1\": use https://host, or http://127.0.0.1:PORT or "
                            "http://localhost:PORT for a local service."));
  }

  // A message takes the messages in its values; verbatim values are never taken for
  // placeholders.
  void messagesComposeWithTheirValues() {
    // AgentCouldNotStart fills its %1 with the English of the nested UserMessage, which produces
    // the composed sentence below.
    const UserMessage nested(MessageId::AgentCouldNotStart, {UserMessage(MessageId::UnableToUpdate)});
    QCOMPARE(nested.english(),
             QStringLiteral("Device approved, but the Agent could not start: Unable to update connection."));
    // The value's own "%2" and trailing "%" must come out unchanged. A second substitution pass
    // over the composed text would alter them.
    const UserMessage path(MessageId::JobNotPropertyList, {UserMessage::verbatim(QStringLiteral("/tmp/%2 at 100%"))});
    QCOMPARE(path.english(),
             QStringLiteral("The data couldn't be read because it isn't a valid property list: /tmp/%2 at 100%"));
    // A default-constructed message is empty, and verbatim text passes through english()
    // unchanged.
    QVERIFY(UserMessage().isEmpty());
    QCOMPARE(UserMessage::verbatim(QStringLiteral("launchctl: busy")).english(), QStringLiteral("launchctl: busy"));
  }

  // Each error a service makes carries its text, with the English description it always had.
  void serviceErrorsCarryTheirTexts_data() {
    QTest::addColumn<AppError>("error");
    QTest::addColumn<int>("id");  // -1: verbatim
    QTest::addColumn<QString>("description");
    // Codes 1 to 4 map to fixed messages. The value 503 is treated as an HTTP status and inserted
    // into ServerRefusedDevice's %1, which yields "(HTTP 503)".
    QTest::newRow("pairing code 1") << DevicePairing::pairError(1) << int(MessageId::VerificationUnavailable)
                                    << "Kavro device verification is unavailable. Please try again.";
    QTest::newRow("pairing code 2") << DevicePairing::pairError(2) << int(MessageId::UnexpectedResponse)
                                    << "Unexpected response from Kavro. Please retry.";
    QTest::newRow("pairing code 3") << DevicePairing::pairError(3) << int(MessageId::BrowserDidNotOpen)
                                    << "Could not open your browser. Check your default browser.";
    QTest::newRow("pairing code 4") << DevicePairing::pairError(4) << int(MessageId::ExistingDeviceUnverified)
                                    << "Could not verify the existing device.";
    QTest::newRow("pairing HTTP status") << DevicePairing::pairError(503) << int(MessageId::ServerRefusedDevice)
                                         << "Kavro server could not verify this device (HTTP 503).";
    // Empty launchctl output falls back to UnableToUpdate. Non-empty output becomes a verbatim
    // message with no id, which the -1 rows expect.
    QTest::newRow("launchctl said nothing")
        << LaunchctlRunner::error(QString()) << int(MessageId::UnableToUpdate) << "Unable to update connection.";
    QTest::newRow("launchctl's own words")
        << LaunchctlRunner::error(QStringLiteral("Bootstrap failed: 5")) << -1 << "Bootstrap failed: 5";
  }

  void serviceErrorsCarryTheirTexts() {
    QFETCH(AppError, error);
    QFETCH(int, id);
    QFETCH(QString, description);
    // The description field and shown().english() must agree. shown() carries an id exactly when
    // the row's id is not -1.
    QCOMPARE(error.description, description);
    QCOMPARE(error.shown().english(), description);
    QCOMPARE(error.shown().id().has_value(), id >= 0);
    if (id >= 0) QCOMPARE(int(*error.shown().id()), id);
  }

  void unsupportedOriginIsDescribed() {
    UserMessage problem;
    // parse returns an empty result for the unsupported scheme and reports the reason through the
    // pointer. That message then embeds the rejected origin in its %1.
    QVERIFY(ServiceOrigin::parse(QStringLiteral("ftp://example.org"), &problem).isEmpty());
    QCOMPARE(problem.english(),
             QStringLiteral("Unsupported Kavro service origin \"ftp://example.org\": use https://host, "
                            "or http://127.0.0.1:PORT or http://localhost:PORT for a local service."));
  }
};

// No QApplication is created, so nothing in this test may build a widget.
QTEST_APPLESS_MAIN(TextsTest)
#include "texts_test.moc"
