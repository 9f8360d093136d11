#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <type_traits>
#include <utility>

// Blocking work (launchctl, status files, settings queries) runs on QThreadPool and its result
// comes back to the main thread by a queued call. `done` runs there with the result, unless
// `owner` was destroyed in the meantime. QThreadPool runs higher priorities first.
namespace PoolTask {

inline constexpr int kUtilityPriority = 0;
inline constexpr int kUserInitiatedPriority = 1;

// `pool` is the app's shared pool unless a caller keeps its own (one thread: work in order).
template <typename Work, typename Done>
void run(QObject* owner, Work work, Done done, int priority = kUtilityPriority, QThreadPool* pool = nullptr) {
  (pool ? pool : QThreadPool::globalInstance())
      ->start(
          [owner = QPointer<QObject>(owner), work = std::move(work), done = std::move(done)]() mutable {
            auto result = work();
            // The owner is checked on the main thread, where it is destroyed, never here.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [owner, done = std::move(done), result = std::move(result)]() mutable {
                  if (owner) done(std::move(result));
                },
                Qt::QueuedConnection);
          },
          priority);
}

}  // namespace PoolTask
