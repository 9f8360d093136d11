#include "services/AccessSettingsModel.hpp"

#include "services/PoolTask.hpp"

namespace {

// One priority for every file operation: the pool would run a higher one first, out of order.
constexpr int kInOrder = PoolTask::kUtilityPriority;

}  // namespace

AccessSettingsModel::AccessSettingsModel(QObject* parent) : AccessSettingsModel(Store{}, parent) {}

AccessSettingsModel::AccessSettingsModel(Store store, QObject* parent) : QObject(parent), m_store(std::move(store)) {
  if (!m_store.load) m_store.load = &AccessSettings::load;
  if (!m_store.save) m_store.save = [](const AccessSettings& settings) { return settings.save(); };
  if (!m_store.resolve) m_store.resolve = &AccessSettings::resolvePaths;
  // One thread: reads and writes of the one file happen in the order they were asked for.
  m_files.setMaxThreadCount(1);
  m_files.setObjectName(QStringLiteral("accessSettingsFiles"));
}

AccessSettingsModel::~AccessSettingsModel() { m_files.waitForDone(); }

void AccessSettingsModel::reload() {
  const quint64 edits = m_edits;
  PoolTask::run(
      this, [load = m_store.load] { return load(); },
      [this, edits](const AccessSettings& loaded) {
        // An edit since then: the file is about to hold (or holds) something newer.
        if (edits == m_edits && loaded != m_settings) {
          m_settings = loaded;
          emit settingsChanged();
        }
        emit reloaded();
      },
      kInOrder, &m_files);
}

void AccessSettingsModel::setSettings(const AccessSettings& settings) {
  m_settings = settings;
  edited();
}

void AccessSettingsModel::chooseMode(AccessSettings::Mode mode) {
  m_settings.mode = mode;
  edited();
  save();
}

void AccessSettingsModel::addPaths(const QList<QUrl>& urls) {
  // Resolving links reads the file system; merging and saving follow on the main thread.
  PoolTask::run(
      this, [resolve = m_store.resolve, urls] { return resolve(urls); },
      [this](const QStringList& resolved) {
        m_settings.mergePaths(resolved);
        edited();
        save();
      },
      kInOrder, &m_files);
}

void AccessSettingsModel::removePath(const QString& path) {
  const QString target = path.normalized(QString::NormalizationForm_C);
  m_settings.allowedPaths.removeIf(
      [&target](const QString& entry) { return entry.normalized(QString::NormalizationForm_C) == target; });
  edited();
  save();
}

void AccessSettingsModel::save() {
  PoolTask::run(
      this, [save = m_store.save, settings = m_settings] { return save(settings); },
      [this](const std::optional<AppError>& failure) {
        const std::optional<UserMessage> error = failure ? std::optional(failure->shown()) : std::nullopt;
        if (error != m_saveError) {
          m_saveError = error;
          emit saveErrorChanged();
        }
        emit saved();
      },
      kInOrder, &m_files);
}

void AccessSettingsModel::edited() {
  ++m_edits;
  emit settingsChanged();
}
