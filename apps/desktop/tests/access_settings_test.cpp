// AccessSettings with real files in a temporary home folder, and the round trip through the
// agent's own policy reader when the agent's code is linked in.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <memory>

#include "services/AccessSettings.hpp"
#include "views/FilePicker.hpp"

#ifdef KAVRO_AGENT_POLICY_AVAILABLE
#include "core/policy.hpp"
#endif

// Checks that the desktop settings class loads, saves and extends its allowed-path list the way
// the agent expects. init gives every test a fresh temporary home folder and points HOME at it,
// and cleanup deletes that folder. Loading is checked against file permissions, links, folders and
// malformed JSON, which must fall back to status only. Saving is checked for the permissions it
// leaves and for replacing a link rather than writing through it. When the agent's policy header
// is compiled in, the agent's reader reads the same files and must agree. Registering Mode as a
// metatype lets it be a QTest data column.
Q_DECLARE_METATYPE(AccessSettings::Mode)

namespace {

using Mode = AccessSettings::Mode;

// What the load fixture puts at the settings file's place; it travels through the data table as an
// int because only Mode is registered as a metatype.
enum class Kind { none, regular, link, danglingLink, folder };

// Uses lstat, so a link reports its own mode, not its target's. Masking with 07777 drops the
// file-type bits and keeps the permission, setuid, setgid and sticky bits. A path that cannot be
// examined yields 0.
mode_t permissionsOf(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Returns a marker instead of an empty array when the file cannot be opened, so an unreadable file
// never matches an empty expected content.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The mode is applied with chmod after writing, so the file ends with exactly the requested bits
// whatever the umask is; 0644 stays 0644. Returns false when opening or chmod fails.
bool writeFile(const QString& path, const QByteArray& content, mode_t mode) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  file.write(content);
  file.close();
  return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Failure-message text: the mode's text followed by the comma-joined paths in brackets.
QString describe(const AccessSettings& settings) {
  return AccessSettings::modeText(settings.mode) + " [" + settings.allowedPaths.join(", ") + "]";
}

}  // namespace

// QtTest runs each private slot as a test, calls init before and cleanup after each one, and feeds
// every row of a foo_data slot to foo.
class AccessSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void loadFallbacks_data();
  void loadFallbacks();
  void loadWithoutThePolicyFolder_data();
  void loadWithoutThePolicyFolder();
  void saveCreatesPrivateFolderAndFile();
  void saveRepairsAnOpenFileAndKeepsAnExistingFolder();
  void saveReportsThePlatformError();
  void agentReadsWhatSaveWrites_data();
  void agentReadsWhatSaveWrites();

  void addPaths_data();
  void addPaths();
  void addPathsSortsByCodePointsOfNfc();

  void filePickerChoosesFilesAndFolders();
  void filePickerCancelled();

 private:
  QString home() const { return m_home->path(); }
  // The folder that must end up holding only access-policy.json after a save.
  QString configFolder() const { return home() + "/.config/kavro"; }

  // Held through a pointer so each test can get a new folder; resetting it removes the folder and
  // everything the test made.
  std::unique_ptr<QTemporaryDir> m_home;
};

void AccessSettingsTest::init() {
  m_home = std::make_unique<QTemporaryDir>();
  QVERIFY(m_home->isValid());
  // Resolve the temporary folder itself, so expected paths compare with resolved ones.
  qputenv("HOME", QFile::encodeName(QFileInfo(m_home->path()).canonicalFilePath()));
}

// Destroying the QTemporaryDir deletes the folder; HOME keeps naming the deleted path until the
// next init.
void AccessSettingsTest::cleanup() { m_home.reset(); }

// ---- load ----

void AccessSettingsTest::loadFallbacks_data() {
  // kind is one of the Kind values and permissions a mode_t, both carried as plain ints.
  QTest::addColumn<int>("kind");
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<int>("permissions");
  QTest::addColumn<Mode>("mode");
  QTest::addColumn<QStringList>("paths");

  // The paths are deliberately out of order: load must keep the file's order, unlike addPaths,
  // which sorts.
  const QByteArray restricted = R"({"mode":"restricted","allowedPaths":["/b/Work","/a/notes.txt"]})";
  const QStringList restrictedPaths{"/b/Work", "/a/notes.txt"};
  const int none = static_cast<int>(Kind::none);
  const int regular = static_cast<int>(Kind::regular);

  // Only a file that is simply missing gives full access; loadFallbacks also checks that loading
  // does not create it.
  QTest::newRow("no file: full") << none << QByteArray() << 0600 << Mode::full << QStringList();
  QTest::newRow("valid 0600, paths kept unsorted")
      << regular << restricted << 0600 << Mode::restricted << restrictedPaths;
  // Owner read-only passes. The next rows show that any group or other bit, even execute alone as
  // in 0601, drops to status only and clears the paths.
  QTest::newRow("valid 0400") << regular << restricted << 0400 << Mode::restricted << restrictedPaths;
  QTest::newRow("white space around the object")
      << regular << QByteArray(" \n{\"mode\":\"full\",\"allowedPaths\":[]}\r\n\t") << 0600 << Mode::full
      << QStringList();
  QTest::newRow("other members ignored") << regular
                                         << QByteArray(
                                                R"({"mode":"status_only","allowedPaths":[],"note":{"x":[1,null]}})")
                                         << 0600 << Mode::statusOnly << QStringList();
  QTest::newRow("0644: status only") << regular << restricted << 0644 << Mode::statusOnly << QStringList();
  QTest::newRow("0640: status only") << regular << restricted << 0640 << Mode::statusOnly << QStringList();
  QTest::newRow("0604: status only") << regular << restricted << 0604 << Mode::statusOnly << QStringList();
  QTest::newRow("0601: status only") << regular << restricted << 0601 << Mode::statusOnly << QStringList();
  // Even a link to a valid 0600 file is refused, so the file must be a regular file at its own
  // place.
  QTest::newRow("link to a valid private file")
      << static_cast<int>(Kind::link) << restricted << 0600 << Mode::statusOnly << QStringList();
  QTest::newRow("dangling link") << static_cast<int>(Kind::danglingLink) << QByteArray() << 0600 << Mode::statusOnly
                                 << QStringList();
  QTest::newRow("a folder") << static_cast<int>(Kind::folder) << QByteArray() << 0700 << Mode::statusOnly
                            << QStringList();
  // Every malformed case from here on falls back to status only with no paths, never to partly
  // read data; a single non-string path rejects the whole list.
  QTest::newRow("allowedPaths missing") << regular << QByteArray(R"({"mode":"restricted"})") << 0600 << Mode::statusOnly
                                        << QStringList();
  QTest::newRow("mode missing") << regular << QByteArray(R"({"allowedPaths":[]})") << 0600 << Mode::statusOnly
                                << QStringList();
  QTest::newRow("mode in other letter case")
      << regular << QByteArray(R"({"mode":"Full","allowedPaths":[]})") << 0600 << Mode::statusOnly << QStringList();
  QTest::newRow("mode a number") << regular << QByteArray(R"({"mode":1,"allowedPaths":[]})") << 0600 << Mode::statusOnly
                                 << QStringList();
  QTest::newRow("allowedPaths null") << regular << QByteArray(R"({"mode":"full","allowedPaths":null})") << 0600
                                     << Mode::statusOnly << QStringList();
  QTest::newRow("a path that is a number") << regular << QByteArray(R"({"mode":"full","allowedPaths":["/a",3]})")
                                           << 0600 << Mode::statusOnly << QStringList();
  QTest::newRow("not JSON") << regular << QByteArray("mode=full") << 0600 << Mode::statusOnly << QStringList();
  QTest::newRow("an array") << regular << QByteArray(R"(["full",[]])") << 0600 << Mode::statusOnly << QStringList();
  QTest::newRow("text after the object") << regular << QByteArray(R"({"mode":"full","allowedPaths":[]}x)") << 0600
                                         << Mode::statusOnly << QStringList();
  // The byte 0xff cannot occur in UTF-8, so the string is invalid even though the JSON structure
  // is fine.
  QTest::newRow("invalid UTF-8 in a path") << regular << QByteArray("{\"mode\":\"full\",\"allowedPaths\":[\"/a\xff\"]}")
                                           << 0600 << Mode::statusOnly << QStringList();
  // An empty file is not the same as no file: it reads as status only, not full.
  QTest::newRow("empty file") << regular << QByteArray() << 0600 << Mode::statusOnly << QStringList();
}

void AccessSettingsTest::loadFallbacks() {
  QFETCH(int, kind);
  QFETCH(QByteArray, content);
  QFETCH(int, permissions);
  QFETCH(Mode, mode);
  QFETCH(QStringList, paths);

  // The file's location follows from HOME, which init set to the temporary folder.
  const QString file = AccessSettings::configFile();
  // The folder exists in every row, so the none row tests a missing file inside an existing
  // folder.
  QVERIFY(QDir().mkpath(configFolder()));
  switch (static_cast<Kind>(kind)) {
    case Kind::none:
      break;
    case Kind::regular:
      QVERIFY(writeFile(file, content, static_cast<mode_t>(permissions)));
      break;
    case Kind::link:
      // The link target lives outside the config folder with private permissions, so only the link
      // itself can be the reason for refusal.
      QVERIFY(writeFile(home() + "/real.json", content, static_cast<mode_t>(permissions)));
      QVERIFY(QFile::link(home() + "/real.json", file));
      break;
    case Kind::danglingLink:
      QVERIFY(QFile::link(home() + "/missing.json", file));
      break;
    case Kind::folder:
      // mkpath on the file's own path puts a folder where the file should be.
      QVERIFY(QDir().mkpath(file));
      break;
  }

  const AccessSettings loaded = AccessSettings::load();
  QVERIFY2(loaded == AccessSettings(mode, paths), qPrintable(describe(loaded)));
  // The none row also proves that load has no side effect on disk.
  if (static_cast<Kind>(kind) == Kind::none) {
    QVERIFY2(!QFileInfo::exists(file), "loading must not create the file");
  }
}

// When the file is missing, what is missing on the way decides: a folder that simply does not
// exist means the default, full access; a dangling link (an unmounted volume, say) or something
// other than a folder means status only. The agent's reader decides the same.
enum class Place { absent, folder, file, danglingLink, linkToFolder };

void AccessSettingsTest::loadWithoutThePolicyFolder_data() {
  QTest::addColumn<int>("config");  // ~/.config
  QTest::addColumn<int>("kavro");   // ~/.config/kavro, when ~/.config is a folder
  QTest::addColumn<Mode>("mode");
  // Place values are stored as ints for the same reason as Kind.
  const auto row = [](const char* name, Place config, Place kavro, Mode mode) {
    QTest::newRow(name) << static_cast<int>(config) << static_cast<int>(kavro) << mode;
  };
  row("no ~/.config: full", Place::absent, Place::absent, Mode::full);
  row("~/.config without kavro: full", Place::folder, Place::absent, Mode::full);
  row("~/.config/kavro empty: full", Place::folder, Place::folder, Mode::full);
  // A link that leads to a real folder is followed like a folder; only a link that leads nowhere
  // makes load refuse.
  row("~/.config a link to a folder without kavro: full", Place::linkToFolder, Place::absent, Mode::full);
  row("~/.config a dangling link: status only", Place::danglingLink, Place::absent, Mode::statusOnly);
  row("~/.config/kavro a dangling link: status only", Place::folder, Place::danglingLink, Mode::statusOnly);
  row("~/.config a file: status only", Place::file, Place::absent, Mode::statusOnly);
  row("~/.config/kavro a file: status only", Place::folder, Place::file, Mode::statusOnly);
}

void AccessSettingsTest::loadWithoutThePolicyFolder() {
  QFETCH(int, config);
  QFETCH(int, kavro);
  QFETCH(Mode, mode);

  // Builds one Place at a path and returns false on failure so QVERIFY stops the test. The
  // dangling link points at ~/unmounted, which is never created; linkToFolder first creates
  // ~/dotfiles and links to it.
  const auto make = [this](const QString& path, Place place) {
    switch (place) {
      case Place::absent:
        return true;
      case Place::folder:
        return QDir().mkpath(path);
      case Place::file:
        return writeFile(path, "", 0600);
      case Place::danglingLink:
        return QFile::link(home() + "/unmounted", path);
      case Place::linkToFolder:
        return QDir().mkpath(home() + "/dotfiles") && QFile::link(home() + "/dotfiles", path);
    }
    // Reached only for an int that is none of the Place enumerators.
    return false;
  };
  QVERIFY(make(home() + "/.config", static_cast<Place>(config)));
  // When ~/.config is not a real folder, kavro is always absent, so this step does nothing in
  // those rows.
  QVERIFY(make(configFolder(), static_cast<Place>(kavro)));

  const AccessSettings loaded = AccessSettings::load();
  QVERIFY2(loaded == AccessSettings(mode, {}), qPrintable(describe(loaded)));
#ifdef KAVRO_AGENT_POLICY_AVAILABLE
  // The agent resolves its own default path from HOME; these rows expect only full or status_only,
  // so restricted never has to be mapped.
  const auto path = policy::AccessSettings::default_path();
  QVERIFY(path.has_value());
  const policy::AccessMode agent = policy::AccessSettings::load(*path).mode;
  QCOMPARE(static_cast<int>(agent),
           static_cast<int>(mode == Mode::full ? policy::AccessMode::full : policy::AccessMode::status_only));
#endif
}

// ---- save ----

void AccessSettingsTest::saveCreatesPrivateFolderAndFile() {
  // Precondition: a fresh home has no ~/.config, so save must create both folder levels.
  QVERIFY(!QFileInfo::exists(home() + "/.config"));
  const AccessSettings settings(Mode::restricted, {"/a/Docs", "/b/notes.txt"});
  const auto error = settings.save();
  // save returns an empty optional on success; on failure its description becomes the failure
  // message.
  QVERIFY2(!error, error ? qPrintable(error->description) : "");

  // Both folders that save creates get 0700 and the file gets 0600.
  QCOMPARE(permissionsOf(home() + "/.config"), mode_t(0700));
  QCOMPARE(permissionsOf(configFolder()), mode_t(0700));
  QCOMPARE(permissionsOf(AccessSettings::configFile()), mode_t(0600));
  const QByteArray written = readFile(AccessSettings::configFile());
  // Either key order is accepted, but the JSON must be compact, with no spaces or line breaks.
  QVERIFY2(written == R"({"allowedPaths":["/a/Docs","/b/notes.txt"],"mode":"restricted"})" ||
               written == R"({"mode":"restricted","allowedPaths":["/a/Docs","/b/notes.txt"]})",
           written.constData());
  // Hidden entries are listed too, so a leftover temporary or backup file from the write would
  // fail this check.
  QCOMPARE(QDir(configFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
           QStringList{"access-policy.json"});
  QVERIFY2(AccessSettings::load() == settings, qPrintable(describe(AccessSettings::load())));
}

void AccessSettingsTest::saveRepairsAnOpenFileAndKeepsAnExistingFolder() {
  QVERIFY(QDir().mkpath(configFolder()));
  // An existing folder with non-private bits, so that the test can check save leaves it alone.
  QVERIFY(::chmod(QFile::encodeName(configFolder()).constData(), 0750) == 0);
  QVERIFY(writeFile(AccessSettings::configFile(), R"({"mode":"full","allowedPaths":[]})", 0644));
  // Before the save, the open 0644 file reads as status only.
  QCOMPARE(AccessSettings::load().mode, Mode::statusOnly);

  QVERIFY(!AccessSettings(Mode::full, {}).save());
  QCOMPARE(permissionsOf(AccessSettings::configFile()), mode_t(0600));
  // The file is tightened to 0600 while the folder keeps its 0750.
  QCOMPARE(permissionsOf(configFolder()), mode_t(0750));
  QCOMPARE(AccessSettings::load().mode, Mode::full);

  // A link at the file's place is replaced, not written through.
  QVERIFY(writeFile(home() + "/elsewhere.json", "untouched", 0600));
  // Replace the settings file with a link to a file elsewhere.
  QVERIFY(QFile::remove(AccessSettings::configFile()));
  QVERIFY(QFile::link(home() + "/elsewhere.json", AccessSettings::configFile()));
  QVERIFY(!AccessSettings(Mode::restricted, {"/x"}).save());
  // The link's target keeps its content and the settings file is no longer a link, so save
  // replaced the link rather than following it.
  QCOMPARE(readFile(home() + "/elsewhere.json"), QByteArray("untouched"));
  QVERIFY(!QFileInfo(AccessSettings::configFile()).isSymLink());
  QCOMPARE(AccessSettings::load(), AccessSettings(Mode::restricted, {"/x"}));
}

void AccessSettingsTest::saveReportsThePlatformError() {
  // ~/.config is a file, so the folder cannot be created.
  QVERIFY(writeFile(home() + "/.config", "", 0600));
  // Creating ~/.config/kavro must fail; the error carries the platform domain and a description
  // that names the .config path.
  const auto error = AccessSettings(Mode::full, {}).save();
  QVERIFY(error.has_value());
  QCOMPARE(error->domain, QString::fromLatin1(AppError::kPlatformDomain));
  QVERIFY2(error->description.contains(".config"), qPrintable(error->description));
}

void AccessSettingsTest::agentReadsWhatSaveWrites_data() {
  QTest::addColumn<Mode>("mode");
  QTest::addColumn<QStringList>("paths");
  QTest::newRow("full, no paths") << Mode::full << QStringList();
  // Status only with a path checks that the agent reads the mode even when a path list is present.
  QTest::newRow("status only") << Mode::statusOnly << QStringList{"/a"};
  // Non-ASCII letters, quotes and a backslash check that JSON escaping matches on both sides.
  QTest::newRow("restricted with paths") << Mode::restricted
                                         << QStringList{"/Users/a/Docs", "/Users/a/notes.txt",
                                                        "/Users/a/Ünïcode \"quoted\"\\x"};
}

void AccessSettingsTest::agentReadsWhatSaveWrites() {
#ifndef KAVRO_AGENT_POLICY_AVAILABLE
  // QSKIP reports the test as skipped, not passed, when the agent code is not linked in.
  QSKIP("the agent's policy reader is not part of this build");
#else
  QFETCH(Mode, mode);
  QFETCH(QStringList, paths);
  const auto error = AccessSettings(mode, paths).save();
  QVERIFY(!error);

  const auto path = policy::AccessSettings::default_path();
  QVERIFY(path.has_value());
  // Both sides must resolve the same file from HOME, or the round trip would compare different
  // files.
  QCOMPARE(QString::fromStdString(path->string()), AccessSettings::configFile());
  const policy::AccessSettings agent = policy::AccessSettings::load(*path);
  // The two Mode enums are different types, so each desktop mode is mapped and compared as an int.
  const policy::AccessMode expected = mode == Mode::full         ? policy::AccessMode::full
                                      : mode == Mode::restricted ? policy::AccessMode::restricted
                                                                 : policy::AccessMode::status_only;
  QCOMPARE(static_cast<int>(agent.mode), static_cast<int>(expected));
  QStringList agentPaths;
  // The agent must see the same paths in the same order, since save does not sort.
  for (const auto& entry : agent.allowedPaths) agentPaths.append(QString::fromStdString(entry.string()));
  QCOMPARE(agentPaths, paths);
#endif
}

// ---- addPaths ----

void AccessSettingsTest::addPaths_data() {
  // Paths are relative to the home folder ("~" stands for it); the fixture creates
  // ~/Work/Docs, ~/Work/file.txt and the link ~/Linked -> ~/Work/Docs.
  QTest::addColumn<QStringList>("existing");
  QTest::addColumn<QStringList>("picked");
  QTest::addColumn<QStringList>("expected");

  // The link is stored as its destination, so ~/Linked becomes ~/Work/Docs.
  QTest::newRow("link stored as its destination")
      << QStringList() << QStringList{"~/Linked"} << QStringList{"~/Work/Docs"};
  // The link is resolved before "..": ~/Linked/.. is ~/Work/Docs/.., which is ~/Work, so the
  // result is ~/Work/file.txt, not ~/file.txt.
  QTest::newRow("path through a link") << QStringList() << QStringList{"~/Linked/../file.txt"}
                                       << QStringList{"~/Work/file.txt"};
  QTest::newRow("dot-dot standardised") << QStringList() << QStringList{"~/Work/Docs/../file.txt"}
                                        << QStringList{"~/Work/file.txt"};
  QTest::newRow("dot removed") << QStringList() << QStringList{"~/Work/./Docs/"} << QStringList{"~/Work/Docs"};
  QTest::newRow("same folder twice in one pick")
      << QStringList() << QStringList{"~/Work/Docs", "~/Linked"} << QStringList{"~/Work/Docs"};
  QTest::newRow("already in the list") << QStringList{"~/Work/Docs"} << QStringList{"~/Work/Docs"}
                                       << QStringList{"~/Work/Docs"};
  // For a path that does not exist, the existing parent is resolved and the last name is kept.
  QTest::newRow("missing file under a link keeps its name")
      << QStringList() << QStringList{"~/Linked/new.txt"} << QStringList{"~/Work/Docs/new.txt"};
  QTest::newRow("sorted with the existing entries")
      << QStringList{"/c"} << QStringList{"/b", "/a"} << QStringList{"/a", "/b", "/c"};
  // Existing entries are sorted but not canonicalised: "/y/../x" stays as written and sorts before
  // "/z".
  QTest::newRow("existing entries sorted too, not rewritten")
      << QStringList{"/z", "/y/../x"} << QStringList() << QStringList{"/y/../x", "/z"};
  QTest::newRow("cancelled pick changes nothing")
      << QStringList{"/b", "/a"} << QStringList() << QStringList{"/a", "/b"};
  // Plain code-point order: "B" is 0x42, "_" is 0x5F and "a" is 0x61, so "/B" < "/_" < "/a".
  QTest::newRow("byte order, not case-insensitive")
      << QStringList() << QStringList{"/a", "/B", "/_"} << QStringList{"/B", "/_", "/a"};
}

void AccessSettingsTest::addPaths() {
  QFETCH(QStringList, existing);
  QFETCH(QStringList, picked);
  QFETCH(QStringList, expected);
  // The fixture from the comment above: two folders, a file and ~/Linked pointing at ~/Work/Docs.
  QVERIFY(QDir().mkpath(home() + "/Work/Docs"));
  QVERIFY(writeFile(home() + "/Work/file.txt", "x", 0600));
  QVERIFY(QFile::link(home() + "/Work/Docs", home() + "/Linked"));
  // Only a leading "~" is replaced by the home folder; absolute rows such as "/c" pass through
  // unchanged.
  const auto expand = [this](QString path) { return path.startsWith('~') ? home() + path.mid(1) : path; };

  AccessSettings settings;
  for (const QString& entry : existing) settings.allowedPaths.append(expand(entry));
  QList<QUrl> urls;
  // Picked paths arrive as local file URLs, the form the picker returns.
  for (const QString& entry : picked) urls.append(QUrl::fromLocalFile(expand(entry)));
  settings.addPaths(urls);

  QStringList want;
  for (const QString& entry : expected) want.append(expand(entry));
  QCOMPARE(settings.allowedPaths, want);
}

void AccessSettingsTest::addPathsSortsByCodePointsOfNfc() {
  AccessSettings settings;
  const QString decomposed = QStringLiteral("/e\u0301");  // NFC: "/é" (U+00E9)
  const QString astral = QStringLiteral("/\U0001F600");   // a surrogate pair in UTF-16
  const QString highBmp = QStringLiteral("/\uFF21");
  // Five URLs go in; the https URL is not a local file, so four paths are expected to be kept.
  const QList<QUrl> urls{QUrl::fromLocalFile(astral), QUrl::fromLocalFile(highBmp), QUrl::fromLocalFile(decomposed),
                         QUrl::fromLocalFile("/f"), QUrl(QStringLiteral("https://example.invalid/x"))};
  settings.addPaths(urls);
  // "/f" < "/é" only after composition (U+0065 U+0301 would sort before "f"); U+FF21 comes
  // before U+1F600 although its UTF-16 unit is larger than the first surrogate.
  QCOMPARE(settings.allowedPaths.size(), 4);
  QCOMPARE(settings.allowedPaths.value(0), QStringLiteral("/f"));
  // Compared after normalising, so the stored path may be either composed or decomposed.
  QCOMPARE(settings.allowedPaths.value(1).normalized(QString::NormalizationForm_C), QStringLiteral("/\u00E9"));
  QCOMPARE(settings.allowedPaths.value(2), highBmp);
  QCOMPARE(settings.allowedPaths.value(3), astral);
}

// ---- FilePicker ----

void AccessSettingsTest::filePickerChoosesFilesAndFolders() {
  QVERIFY(QDir().mkpath(home() + "/Pick/Folder"));
  QVERIFY(writeFile(home() + "/Pick/file.txt", "x", 0600));
  bool checked = false;
  // The zero-delay timer fires inside the dialog's modal event loop, after selectFileOrFolder has
  // opened it. A failing QVERIFY in the lambda returns only from the lambda, so checked shows that
  // every check there passed.
  QTimer::singleShot(0, this, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Kavro — Select allowed files or folders"));
    QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
    QVERIFY(dialog->testOption(QFileDialog::ReadOnly));
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
    auto* prompt = dialog->findChild<QLabel*>("filePickerPrompt");
    QVERIFY(prompt);
    QCOMPARE(prompt->text(),
             QStringLiteral("These paths will be allowed after secure account authorization is enabled."));
    dialog->setDirectory(home() + "/Pick");
    // Two quoted names select a folder and a file in one pick, although the mode is ExistingFiles.
    dialog->selectFile("\"Folder\" \"file.txt\"");
    checked = true;
    // Accepting through invokeMethod closes the dialog with the current selection, ending the
    // modal call.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  const QList<QUrl> chosen = FilePicker::selectFileOrFolder();
  QVERIFY(checked);
  QStringList paths;
  for (const QUrl& url : chosen) paths.append(url.toLocalFile());
  // The URLs come back in selection order, folder first.
  QCOMPARE(paths, (QStringList{home() + "/Pick/Folder", home() + "/Pick/file.txt"}));
}

void AccessSettingsTest::filePickerCancelled() {
  // Rejecting the dialog as soon as it is modal makes the picker return an empty list.
  QTimer::singleShot(0, this, [] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) dialog->reject();
  });
  QVERIFY(FilePicker::selectFileOrFolder().isEmpty());
}

// QTEST_MAIN builds the QApplication that the dialog tests need; the moc include supplies the
// Q_OBJECT code for a class defined in this source file.
QTEST_MAIN(AccessSettingsTest)
#include "access_settings_test.moc"
