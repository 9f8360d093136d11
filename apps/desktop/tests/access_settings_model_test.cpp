// AccessSettingsModel: the policy file is read and written on the model's worker thread, in the
// order asked, never on the main thread; a blocked file leaves the event loop running; saved
// settings come back on a reload; a failed write is reported and stays reported until a save
// succeeds. Real files in a temporary home unless a row needs a scripted store.

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

#include "services/AccessSettingsModel.hpp"
#include "support/LaunchdSandbox.hpp"

namespace {

using Mode = AccessSettings::Mode;

// The real store, recording the thread of every file operation.
struct ThreadRecord {
  QMutex lock;
  QList<QThread*> threads;

  AccessSettingsModel::Store store() {
    return AccessSettingsModel::Store{
        [this] {
          note();
          return AccessSettings::load();
        },
        [this](const AccessSettings& settings) {
          note();
          return settings.save();
        },
        [this](const QList<QUrl>& urls) {
          note();
          return AccessSettings::resolvePaths(urls);
        },
    };
  }
  void note() {
    QMutexLocker locked(&lock);
    threads.append(QThread::currentThread());
  }
  QList<QThread*> seen() {
    QMutexLocker locked(&lock);
    return threads;
  }
};

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

}  // namespace

class AccessSettingsModelTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void fileWorkRunsOnOneWorkerThread();
  void blockedFileLeavesTheEventLoopRunning();
  void savedSettingsSurviveAReload();
  void failedWriteIsReportedUntilASaveSucceeds_data();
  void failedWriteIsReportedUntilASaveSucceeds();

 private:
  std::unique_ptr<QTemporaryDir> m_home;
  QByteArray m_savedHome;
};

void AccessSettingsModelTest::init() {
  m_savedHome = qgetenv("HOME");
  m_home = std::make_unique<QTemporaryDir>();
  QVERIFY(m_home->isValid());
  qputenv("HOME", QFile::encodeName(m_home->path()));
}

void AccessSettingsModelTest::cleanup() {
  qputenv("HOME", m_savedHome);
  m_home.reset();
}

void AccessSettingsModelTest::fileWorkRunsOnOneWorkerThread() {
  ThreadRecord record;
  AccessSettingsModel model(record.store(), nullptr);
  QSignalSpy reloaded(&model, &AccessSettingsModel::reloaded);
  QSignalSpy saved(&model, &AccessSettingsModel::saved);
  const QString folder = QDir(m_home->path()).canonicalPath() + "/Projects";
  QVERIFY(QDir().mkpath(folder));

  model.reload();
  QVERIFY(reloaded.wait());
  model.chooseMode(Mode::restricted);
  model.addPaths({QUrl::fromLocalFile(folder)});
  QTRY_COMPARE(saved.count(), 2);

  const QList<QThread*> threads = record.seen();
  QCOMPARE(threads.size(), 4);  // load, save, resolve, save
  for (QThread* thread : threads) {
    QVERIFY2(thread != QThread::currentThread(), "a file operation ran on the main thread");
    QCOMPARE(thread, threads.first());
  }
  const QByteArray expected = "{\"allowedPaths\":[\"" + folder.toUtf8() + "\"],\"mode\":\"restricted\"}";
  QCOMPARE(readFile(AccessSettings::configFile()), expected);
}

// While the file cannot be read the main thread keeps serving events and edits; the read that
// comes back late does not undo the edit made in the meantime, and the edit's save follows it.
void AccessSettingsModelTest::blockedFileLeavesTheEventLoopRunning() {
  auto gate = std::make_shared<QSemaphore>(0);
  auto loading = std::make_shared<std::atomic<bool>>(false);
  auto savedModes = std::make_shared<QList<Mode>>();  // written on the worker, read after it is idle
  AccessSettingsModel::Store store;
  store.load = [gate, loading] {
    *loading = true;
    gate->acquire();  // a file on a volume that does not answer
    return AccessSettings(Mode::full, {});
  };
  store.save = [savedModes](const AccessSettings& settings) -> std::optional<AppError> {
    savedModes->append(settings.mode);
    return std::nullopt;
  };
  AccessSettingsModel model(store, nullptr);
  QSignalSpy reloaded(&model, &AccessSettingsModel::reloaded);
  QSignalSpy saved(&model, &AccessSettingsModel::saved);

  model.reload();
  QTRY_VERIFY(loading->load());
  bool timerFired = false;
  QTimer::singleShot(0, &model, [&timerFired] { timerFired = true; });
  QTRY_VERIFY(timerFired);
  model.chooseMode(Mode::statusOnly);
  QCOMPARE(model.settings().mode, Mode::statusOnly);
  QCOMPARE(reloaded.count(), 0);

  gate->release();
  QVERIFY(reloaded.wait());
  QTRY_COMPARE(saved.count(), 1);
  QCOMPARE(model.settings().mode, Mode::statusOnly);
  QCOMPARE(*savedModes, QList<Mode>{Mode::statusOnly});
}

void AccessSettingsModelTest::savedSettingsSurviveAReload() {
  const QString home = QDir(m_home->path()).canonicalPath();
  for (const char* name : {"b", "a", "c"}) QVERIFY(QDir().mkpath(home + "/" + name));
  AccessSettings expected;
  {
    AccessSettingsModel model;
    QSignalSpy saved(&model, &AccessSettingsModel::saved);
    model.chooseMode(Mode::restricted);
    model.addPaths(
        {QUrl::fromLocalFile(home + "/b"), QUrl::fromLocalFile(home + "/a"), QUrl::fromLocalFile(home + "/c")});
    QTRY_COMPARE(saved.count(), 2);
    model.removePath(home + "/c");
    QTRY_COMPARE(saved.count(), 3);
    QVERIFY2(!model.saveError(), qPrintable(model.saveError().value_or(UserMessage()).english()));
    expected = model.settings();
  }
  QCOMPARE(expected, AccessSettings(Mode::restricted, {home + "/a", home + "/b"}));
  QCOMPARE(test_support::modeOf(AccessSettings::configFile()), 0600);

  // A new model, as after a restart of the app, and the same one reloading.
  AccessSettingsModel again;
  QSignalSpy reloaded(&again, &AccessSettingsModel::reloaded);
  again.reload();
  QVERIFY(reloaded.wait());
  QCOMPARE(again.settings(), expected);
  again.chooseMode(Mode::full);
  again.reload();
  QTRY_COMPARE(reloaded.count(), 2);
  QCOMPARE(again.settings(), AccessSettings(Mode::full, expected.allowedPaths));
}

void AccessSettingsModelTest::failedWriteIsReportedUntilASaveSucceeds_data() {
  QTest::addColumn<bool>("realFile");
  QTest::addColumn<QString>("expected");  // a part of the description
  QTest::newRow("a plain file where the settings folder belongs") << true << ".config: Not a directory";
  QTest::newRow("the store's own description") << false << "the disk is full";
}

void AccessSettingsModelTest::failedWriteIsReportedUntilASaveSucceeds() {
  QFETCH(bool, realFile);
  QFETCH(QString, expected);
  auto failing = std::make_shared<std::atomic<bool>>(true);
  AccessSettingsModel::Store store;
  const QString blocker = m_home->path() + "/.config";
  if (realFile) {
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
  } else {
    store.save = [failing](const AccessSettings& settings) -> std::optional<AppError> {
      if (*failing) return AppError::platform(QStringLiteral("the disk is full"));
      return settings.save();
    };
  }
  AccessSettingsModel model(store, nullptr);
  QSignalSpy saved(&model, &AccessSettingsModel::saved);
  QSignalSpy errorChanged(&model, &AccessSettingsModel::saveErrorChanged);

  model.chooseMode(Mode::restricted);
  QVERIFY(saved.wait());
  QCOMPARE(errorChanged.count(), 1);
  QVERIFY(model.saveError());
  QVERIFY2(model.saveError()->english().contains(expected),
           qPrintable(model.saveError().value_or(UserMessage()).english()));

  // A reload shows what the file says but keeps the failure.
  QSignalSpy reloaded(&model, &AccessSettingsModel::reloaded);
  model.reload();
  QVERIFY(reloaded.wait());
  QVERIFY(model.saveError());

  if (realFile) QVERIFY(QFile::remove(blocker));
  *failing = false;
  model.chooseMode(Mode::restricted);
  QVERIFY(saved.wait());
  QVERIFY2(!model.saveError(), qPrintable(model.saveError().value_or(UserMessage()).english()));
  QCOMPARE(errorChanged.count(), 2);
  QCOMPARE(AccessSettings::load().mode, Mode::restricted);
}

QTEST_GUILESS_MAIN(AccessSettingsModelTest)
#include "access_settings_model_test.moc"
