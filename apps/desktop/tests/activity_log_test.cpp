// loadActivity over real log files in a temporary home folder.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "services/ActivityLog.hpp"

namespace {

// Name of the standard-output log inside ActivityLog::logFolder(); the expected text labels that
// file's section with this name in square brackets.
const QString kOut = QStringLiteral("Halvek-agent.log");
const QString kErr = QStringLiteral("Halvek-agent-error.log");
// One U+FFFD character. Each invalid UTF-8 byte in a log is expected to decode to one of these, so
// two bad bytes give two.
const QString kFffd = QString(QChar(QChar::ReplacementCharacter));

}  // namespace

// Every test runs against its own temporary home, so loadActivity sees only the log files that
// this test wrote.
class ActivityLogTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void sections_data();
  void sections();
  void tailDropsItsPartialFirstLine_data();
  void tailDropsItsPartialFirstLine();
  void invalidBytesInsideTheTail();
  void masking_data();
  void masking();
  void maskingAppliesToTheLoadedText();
  void finalCutCountsUserPerceivedCharacters();

 private:
  void writeLog(const QString& name, const QByteArray& bytes);

  std::unique_ptr<QTemporaryDir> m_home;
};

// Runs before each test. It gives the test a new empty folder and points HOME at it, so
// ActivityLog::logFolder() resolves inside that folder for the whole test.
void ActivityLogTest::init() {
  m_home = std::make_unique<QTemporaryDir>();
  QVERIFY(m_home->isValid());
  qputenv("HOME", QFile::encodeName(m_home->path()));
}

// Deleting the temporary folder removes every log the test wrote. HOME keeps pointing at the
// removed path until the next init.
void ActivityLogTest::cleanup() { m_home.reset(); }

// Creates the log folder on demand and replaces any earlier file of that name. A failed check here
// records the failure and returns from this helper only, so the calling test still runs its own
// comparison.
void ActivityLogTest::writeLog(const QString& name, const QByteArray& bytes) {
  QVERIFY(QDir().mkpath(ActivityLog::logFolder()));
  QFile file(ActivityLog::logFolder() + '/' + name);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(bytes), bytes.size());
}

void ActivityLogTest::sections_data() {
  // A null QByteArray means "no file"; an empty one an empty file.
  QTest::addColumn<QByteArray>("out");
  QTest::addColumn<QByteArray>("err");
  QTest::addColumn<QString>("expected");
  QTest::newRow("neither file") << QByteArray() << QByteArray() << QString();
  // Empty files count as absent: an empty log adds no label and no separator, so two empty files
  // give the same empty string as no files at all.
  QTest::newRow("both empty") << QByteArray("") << QByteArray("") << QString();
  QTest::newRow("only the error log") << QByteArray() << QByteArray("Kavro account retrying in 2s\n")
                                      << QStringLiteral("[Halvek-agent-error.log]\nKavro account retrying in 2s\n");
  // An empty error log adds nothing after the output section, so the result ends with the output
  // text and has no trailing line feed.
  QTest::newRow("only standard output, error log empty")
      << QByteArray("Kavro mcp transport connected") << QByteArray("")
      << QStringLiteral("[Halvek-agent.log]\nKavro mcp transport connected");
  // The output section comes first. A single line feed follows its text before the error label, so
  // "out line\n" is followed by a blank line.
  QTest::newRow("both, output first, one line feed between")
      << QByteArray("out line\n") << QByteArray("err line")
      << QStringLiteral("[Halvek-agent.log]\nout line\n\n[Halvek-agent-error.log]\nerr line");
  // Bytes are decoded as UTF-8, so non-ASCII text comes back as the same characters.
  QTest::newRow("Persian text kept") << QByteArray("سلام") << QByteArray()
                                     << QStringLiteral("[Halvek-agent.log]\n") + QString::fromUtf8("سلام");
}

void ActivityLogTest::sections() {
  QFETCH(QByteArray, out);
  QFETCH(QByteArray, err);
  QFETCH(QString, expected);
  // A null array in a row skips the write, so that log file does not exist for this row.
  if (!out.isNull()) writeLog(kOut, out);
  if (!err.isNull()) writeLog(kErr, err);
  QCOMPARE(ActivityLog::loadActivity(), expected);
}

void ActivityLogTest::tailDropsItsPartialFirstLine_data() {
  // The file is `head` followed by `rest`, which is 11990 bytes long, so the 12000-byte tail
  // starts 10 bytes before the end of `head`.
  QTest::addColumn<QByteArray>("head");
  QTest::addColumn<QByteArray>("rest");
  QTest::addColumn<QString>("expected");
  // Holds 5000 + 1 + 6989 = 11990 bytes: two whole lines that should pass through the tail
  // unchanged.
  const QByteArray lines = QByteArray(5000, 'a') + '\n' + QByteArray(6989, 'b');
  // The file ends "...token kvr_dev_SSSSS" followed by rest, so the tail starts at "_dev_SSSSS".
  // That text and the 38 S's are one partial line, which is dropped up to its line feed. The
  // leftover secret never appears without the prefix that masking needs.
  QTest::newRow("cut inside the credential prefix")
      << QByteArray("token kvr_dev_SSSSS") << QByteArray(38, 'S') + "\n" + QByteArray(11951, 'x')
      << QString(11951, 'x');
  // The 12-byte head starts with one ASCII byte and one 3-byte UTF-8 sequence. The tail begins 10
  // bytes before the end of head, which is after the sequence's first byte, so it opens with two
  // stray continuation bytes. Dropping the partial first line removes them and leaves no
  // replacement characters.
  QTest::newRow("cut inside a multi-byte character") << QByteArray(
                                                            "x\xE2\x82\xAC"
                                                            "12345678")
                                                     << "\n" + QByteArray(11989, 'c') << QString(11989, 'c');
  // The tail opens at "lier line\n". Only that fragment and its line feed are dropped, and the
  // 11990 bytes of whole lines after it are kept exactly.
  QTest::newRow("partial line, then whole ones") << QByteArray("earlier line\n") << lines << QString::fromLatin1(lines);
  // With no line feed in the tail, the text up to and including the first space ("r_dev_SSSSSSSS
  // ") is dropped, leaving the 11985 w's.
  QTest::newRow("no line feed: the partial first word goes")
      << QByteArray("kvr_dev_SSSS") << "SSSS " + QByteArray(11985, 'w') << QString(11985, 'w');
}

void ActivityLogTest::tailDropsItsPartialFirstLine() {
  QFETCH(QByteArray, head);
  QFETCH(QByteArray, rest);
  QFETCH(QString, expected);
  // Guards the arithmetic every row depends on. Each row's rest must be 11990 bytes, or the tail
  // would not start 10 bytes before the end of head.
  QCOMPARE(rest.size(), 11990);
  // The 101-byte prefix pushes the file past 12000 bytes. For the first row, 101 + 19 + 11990 =
  // 12110, so the tail starts at byte 110, inside head.
  writeLog(kOut, QByteArray(100, '.') + "\n" + head + rest);
  const QString got = ActivityLog::loadActivity();
  // Compares the whole text, but on failure prints only its first 40 characters, escaped, because
  // the full strings run to about 12000 characters.
  QVERIFY2(got == "[Halvek-agent.log]\n" + expected, qPrintable("starts with: " + got.left(40).toHtmlEscaped()));
}

void ActivityLogTest::invalidBytesInsideTheTail() {
  // A 10-byte file is never cut, so this shows invalid bytes being replaced rather than dropped.
  writeLog(kErr, QByteArray("ok \xFF\xFE end"));
  QCOMPARE(ActivityLog::loadActivity(), "[Halvek-agent-error.log]\nok " + kFffd + kFffd + " end");
}

void ActivityLogTest::masking_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("expected");
  // The credential runs from the prefix through the letters, digits, '-' and '_' that follow it.
  // The '!' ends it, so "!tail" stays.
  QTest::newRow("credential up to the first other character")
      << QStringLiteral("token=kvr_dev_AbC-9_zz!tail") << QStringLiteral("token=[REDACTED]!tail");
  // The prefix followed by a space has no credential characters after it, so nothing is masked.
  QTest::newRow("prefix alone stays") << QStringLiteral("prefix kvr_dev_ only")
                                      << QStringLiteral("prefix kvr_dev_ only");
  QTest::newRow("similar prefix stays") << QStringLiteral("kvr-dev_abc kvrXdev_abc")
                                        << QStringLiteral("kvr-dev_abc kvrXdev_abc");
  // After a header name and colon, only the "Bearer" word and the text after it are replaced. The
  // match ends at the next white space, so "abc.def/ghi" goes as one token.
  QTest::newRow("header keeps its name and colon")
      << QStringLiteral("authorization: Bearer abc.def/ghi rest") << QStringLiteral("authorization: [REDACTED] rest");
  QTest::newRow("any letter case") << QStringLiteral("x bEaReR t0k y BEARER z")
                                   << QStringLiteral("x [REDACTED] y [REDACTED]");
  // The white space between the word and the token may include a line feed, and the whole run is
  // replaced together with the token.
  QTest::newRow("across a line break") << QStringLiteral("sent Bearer\nnextword more")
                                       << QStringLiteral("sent [REDACTED] more");
  // Everything after the white space up to the next white space is the token, so the trailing '!'
  // is masked too.
  QTest::newRow("tabs and several spaces") << QStringLiteral("Bearer \t  tok!") << QStringLiteral("[REDACTED]");
  QTest::newRow("non-breaking space is white space")
      << QStringLiteral("Bearer\u00A0tok end") << QStringLiteral("[REDACTED] end");
  // The word needs a following non-space token. With nothing after it, or only white space, it is
  // left as is.
  QTest::newRow("word alone at the end stays")
      << QStringLiteral("ends with Bearer") << QStringLiteral("ends with Bearer");
  QTest::newRow("word alone with white space after stays")
      << QStringLiteral("ends with Bearer \n") << QStringLiteral("ends with Bearer \n");
  // The Bearer match already covers the credential, so the result holds one marker, not one nested
  // inside another.
  QTest::newRow("bearer credential masked once")
      << QStringLiteral("Bearer kvr_dev_abc def") << QStringLiteral("[REDACTED] def");
  // No word boundary is needed before "Bearer": the x is kept and the rest of the match is masked.
  QTest::newRow("word inside another word") << QStringLiteral("xBearer tok") << QStringLiteral("x[REDACTED]");
  // A comma ends each credential, so the two are masked separately and the comma stays between
  // them.
  QTest::newRow("two credentials") << QStringLiteral("kvr_dev_a,kvr_dev_b") << QStringLiteral("[REDACTED],[REDACTED]");
}

void ActivityLogTest::masking() {
  QFETCH(QString, text);
  QFETCH(QString, expected);
  // Calls mask directly on in-memory text; no log files are involved.
  QCOMPARE(ActivityLog::mask(text), expected);
}

void ActivityLogTest::maskingAppliesToTheLoadedText() {
  // A token split over the two sections: "Bearer" ends the first, the token starts the second.
  writeLog(kOut, "Kavro account handshake authorization: Bearer");
  writeLog(kErr, "Error: \"Invalid Kavro device credential\" kvr_dev_secret123");
  // Masking runs on the joined text, so "Bearer" is followed by "\n\n" and then the error
  // section's label. That label is taken as the token, which is why the expected text has no
  // second label and "Error:" follows a single line feed.
  QCOMPARE(ActivityLog::loadActivity(),
           QStringLiteral("[Halvek-agent.log]\nKavro account handshake authorization: [REDACTED]\n"
                          "Error: \"Invalid Kavro device credential\" [REDACTED]"));
}

void ActivityLogTest::finalCutCountsUserPerceivedCharacters() {
  // 12000 ASCII bytes, then 4000 × "e" + combining acute (3 bytes, one character each).
  QByteArray accented;
  // 4000 repeats of 3 bytes make 12000 bytes, exactly one tail's worth. No partial first line is
  // dropped from a file that fits whole.
  for (int i = 0; i < 4000; ++i) accented += "e\xCC\x81";
  // Also exactly 12000 bytes, so the file is not cut and its single long line is kept whole before
  // the final cut.
  writeLog(kOut, QByteArray(12000, 'a'));
  writeLog(kErr, accented);
  // 19 + 12000 + 1 + 25 + 4000 = 16045 characters: the first 45 go, the first label with them.
  const QString expected = QString(11974, 'a') + "\n[Halvek-agent-error.log]\n" + QString::fromUtf8(accented);
  const QString got = ActivityLog::loadActivity();
  // QString::size counts UTF-16 units, not characters: 11974 + 26 + 8000 = 20000 units, while only
  // 16000 characters are perceived.
  QCOMPARE(got.size(), expected.size());
  QVERIFY2(got == expected, qPrintable(got.left(40)));

  // Masking comes before the cut: a long log of credentials shrinks to fit whole.
  QByteArray credentials;
  while (credentials.size() < 12000 - 52) credentials += "kvr_dev_" + QByteArray(43, 'Q') + "\n";
  // Each line is 8 + 43 + 1 = 52 bytes. The loop stops at 230 lines, 11960 bytes, because
  // appending while below 11948 bytes can never reach 12000. The file therefore fits in one tail,
  // and its first line is not dropped as partial.
  writeLog(kOut, credentials);
  // An empty error log adds no section, so the result is the output section alone and can be
  // checked from its start.
  writeLog(kErr, "");
  const QString masked = ActivityLog::loadActivity();
  QVERIFY2(masked.startsWith("[Halvek-agent.log]\n[REDACTED]\n"), qPrintable(masked.left(60)));
  QVERIFY(!masked.contains("kvr_dev_"));
}

QTEST_MAIN(ActivityLogTest)
#include "activity_log_test.moc"
