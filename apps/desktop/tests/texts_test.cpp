// The language rule and the text table: which form and direction each stored value
// selects, and that the Persian forms keep the exact code points they must have.

#include <QtTest>

#include <QRegularExpression>

#include "services/DevicePairing.hpp"
#include "services/LaunchctlRunner.hpp"
#include "services/ServiceOrigin.hpp"
#include "services/Texts.hpp"
#include "services/UserMessage.hpp"

using texts::Id;

Q_DECLARE_METATYPE(Id)
Q_DECLARE_METATYPE(AppError)

namespace {

// Every Id, for checks that run over the whole table.
QList<Id> allIds() {
  QList<Id> ids;
  for (int i = 0; i < texts::kIdCount; ++i) ids << static_cast<Id>(i);
  return ids;
}

QString codePoints(const QString& s) {
  QStringList out;
  for (char32_t c : s.toUcs4()) out << QStringLiteral("U+%1").arg(uint(c), 4, 16, QChar('0')).toUpper();
  return out.join(' ');
}

}  // namespace

class TextsTest : public QObject {
  Q_OBJECT

 private slots:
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
    for (char32_t c : texts::persian(id).toUcs4()) actual << uint(c);
    QVERIFY2(actual == expected, qPrintable(codePoints(texts::persian(id))));
  }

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
    QCOMPARE(texts::persian(id).count(QChar(0x200C)), joiners);
  }

  // No Arabic yeh or kaf, no three-dot ellipsis, no empty form anywhere in the table.
  void wholeTableIsClean() {
    for (Id id : allIds()) {
      const QString fa = texts::persian(id);
      const QString en = texts::english(id);
      QVERIFY2(!fa.isEmpty() && !en.isEmpty(), qPrintable(en));
      QVERIFY2(!fa.contains(QChar(0x064A)) && !fa.contains(QChar(0x0643)), qPrintable(codePoints(fa)));
      QVERIFY2(!fa.contains(QStringLiteral("...")) && !en.contains(QStringLiteral("...")), qPrintable(en));
      QVERIFY2(fa != en, qPrintable(en));
    }
    QCOMPARE(texts::english(Id::Connecting), QStringLiteral(u"Connecting\u2026"));
    QCOMPARE(texts::english(Id::ModeRestricted), QStringLiteral("Selected folders (read only)"));
    QCOMPARE(texts::persian(Id::ReconnectAccount), QStringLiteral(u"تأیید دوباره / تغییر حساب Halvek"));
    QCOMPARE(QString::fromUtf16(texts::kPersianOption), QStringLiteral(u"فارسی"));
    QCOMPARE(QString::fromUtf16(texts::kCursorMark), QString(QChar(0x258C)));
  }

  // The services' messages: once the names and address forms they must keep are taken out,
  // the Persian form has no Latin letter left.
  void serviceMessagesAreWhollyPersian() {
    const QStringList kept = {"Kavro", "Halvek", "https://host", "http://127.0.0.1:PORT", "http://localhost:PORT"};
    for (int i = static_cast<int>(Id::ApproveInBrowser); i < texts::kIdCount; ++i) {
      const Id id = static_cast<Id>(i);
      QString fa = texts::persian(id);
      for (const QString& name : kept) fa.remove(name);
      QVERIFY2(!fa.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))),
               qPrintable(texts::english(id) + QStringLiteral(" -> ") + fa));
      QCOMPARE(texts::persian(id).count(QStringLiteral("%1")), texts::english(id).count(QStringLiteral("%1")));
    }
  }

  // A message and the messages in its values read in one language; verbatim values read the
  // same in both and are never taken for placeholders.
  void messagesComposeInOneLanguage() {
    const UserMessage nested(Id::AgentCouldNotStart, {UserMessage(Id::UnableToUpdate)});
    QCOMPARE(nested.english(),
             QStringLiteral("Device approved, but the Agent could not start: Unable to update connection."));
    QCOMPARE(nested.text(u"fa"),
             texts::persian(Id::AgentCouldNotStart).replace(QStringLiteral("%1"), texts::persian(Id::UnableToUpdate)));
    const UserMessage path(Id::JobNotPropertyList, {UserMessage::verbatim(QStringLiteral("/tmp/%2 at 100%"))});
    QCOMPARE(path.english(),
             QStringLiteral("The data couldn't be read because it isn't a valid property list: /tmp/%2 at 100%"));
    QVERIFY(path.text(u"fa").endsWith(QStringLiteral(": /tmp/%2 at 100%")));
    QVERIFY(UserMessage().isEmpty());
    QCOMPARE(UserMessage::verbatim(QStringLiteral("launchctl: busy")).text(u"fa"), QStringLiteral("launchctl: busy"));
  }

  // Each error a service makes carries its text, with the English description it always had.
  void serviceErrorsCarryTheirTexts_data() {
    QTest::addColumn<AppError>("error");
    QTest::addColumn<int>("id");  // -1: verbatim
    QTest::addColumn<QString>("description");
    QTest::newRow("pairing code 1") << DevicePairing::pairError(1) << int(Id::VerificationUnavailable)
                                    << "Kavro device verification is unavailable. Please try again.";
    QTest::newRow("pairing code 2") << DevicePairing::pairError(2) << int(Id::UnexpectedResponse)
                                    << "Unexpected response from Kavro. Please retry.";
    QTest::newRow("pairing code 3") << DevicePairing::pairError(3) << int(Id::BrowserDidNotOpen)
                                    << "Could not open your browser. Check your default browser.";
    QTest::newRow("pairing code 4") << DevicePairing::pairError(4) << int(Id::ExistingDeviceUnverified)
                                    << "Could not verify the existing device.";
    QTest::newRow("pairing HTTP status") << DevicePairing::pairError(503) << int(Id::ServerRefusedDevice)
                                         << "Kavro server could not verify this device (HTTP 503).";
    QTest::newRow("launchctl said nothing")
        << LaunchctlRunner::error(QString()) << int(Id::UnableToUpdate) << "Unable to update connection.";
    QTest::newRow("launchctl's own words")
        << LaunchctlRunner::error(QStringLiteral("Bootstrap failed: 5")) << -1 << "Bootstrap failed: 5";
  }

  void serviceErrorsCarryTheirTexts() {
    QFETCH(AppError, error);
    QFETCH(int, id);
    QFETCH(QString, description);
    QCOMPARE(error.description, description);
    QCOMPARE(error.shown().english(), description);
    QCOMPARE(error.shown().id().has_value(), id >= 0);
    if (id < 0) {
      QCOMPARE(error.shown().text(u"fa"), description);
      return;
    }
    QCOMPARE(int(*error.shown().id()), id);
    QVERIFY2(error.shown().text(u"fa") != description, qPrintable(error.shown().text(u"fa")));
  }

  void unsupportedOriginIsDescribedInEitherLanguage() {
    UserMessage problem;
    QVERIFY(ServiceOrigin::parse(QStringLiteral("ftp://example.org"), &problem).isEmpty());
    QCOMPARE(problem.english(),
             QStringLiteral("Unsupported Kavro service origin \"ftp://example.org\": use https://host, "
                            "or http://127.0.0.1:PORT or http://localhost:PORT for a local service."));
    QVERIFY(problem.text(u"fa").contains(QStringLiteral("\"ftp://example.org\"")));
    QVERIFY(problem.text(u"fa").startsWith(texts::persian(Id::UnsupportedOrigin).left(10)));
  }
};

QTEST_APPLESS_MAIN(TextsTest)
#include "texts_test.moc"
