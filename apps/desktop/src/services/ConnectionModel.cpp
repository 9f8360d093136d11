#include "services/ConnectionModel.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <exception>

#include "services/AgentControl.hpp"
#include "services/AgentPresence.hpp"
#include "services/DevicePairing.hpp"

namespace {

// QThreadPool runs higher numbers first: the user's connect before routine polling.
constexpr int kUtilityPriority = 0;
constexpr int kUserInitiatedPriority = 1;

// Runs `work` on the main thread later, unless `model` is gone by then.
template <typename Work>
void backOnMainThread(QPointer<ConnectionModel> model, Work work) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [model, work = std::move(work)]() {
        if (model) work(model.data());
      },
      Qt::QueuedConnection);
}

}  // namespace

ConnectionModel::Backend ConnectionModel::agentControlBackend() {
  return Backend{
      [] { return AgentControl::runningPID(); },
      [](bool enabled) { AgentControl::setEnabled(enabled); },
      [](std::optional<qint64> pid, const QString& channel) { return AgentPresence::isRecent(pid, channel); },
  };
}

ConnectionModel::ConnectionModel(QObject* parent) : ConnectionModel(agentControlBackend(), parent) {}

ConnectionModel::ConnectionModel(Backend backend, QObject* parent)
    : QObject(parent), m_backend(std::move(backend)) {}

bool ConnectionModel::accountConnected() const {
  return m_running && m_accountOnline && DevicePairing::hasCredential();
}

void ConnectionModel::refresh() {
  if (m_changing) return;
  const quint64 generation = ++m_generation;
  const QPointer<ConnectionModel> self(this);
  const Backend backend = m_backend;
  QThreadPool::globalInstance()->start(
      [self, backend, generation] {
        Evaluation evaluation;
        std::optional<qint64> pid;
        try {
          pid = backend.runningPID();
        } catch (...) {
          pid.reset();  // a failing query reads as "not running"
        }
        evaluation.running = pid.has_value();
        evaluation.account = backend.isRecent(pid, QStringLiteral("account"));
        evaluation.mcp = backend.isRecent(pid, QStringLiteral("mcp"));
        backOnMainThread(self, [generation, evaluation](ConnectionModel* model) {
          model->publish(generation, evaluation);
        });
      },
      kUtilityPriority);
}

void ConnectionModel::publish(quint64 generation, const Evaluation& evaluation) {
  // A newer evaluation or a change started after this one: its result is out of date.
  if (generation != m_generation) return;
  setRunning(evaluation.running);
  setAccountOnline(evaluation.running && evaluation.account);
  setMcpOnline(evaluation.running && evaluation.mcp);
  emit refreshed();
}

void ConnectionModel::setEnabled(bool enabled) {
  if (m_changing) return;
  setChanging(true);
  setError(std::nullopt);
  ++m_generation;
  const QPointer<ConnectionModel> self(this);
  const Backend backend = m_backend;
  QThreadPool::globalInstance()->start(
      [self, backend, enabled] {
        std::optional<AppError> failure;
        try {
          backend.setEnabled(enabled);
        } catch (const AppError& error) {
          failure = error;
        } catch (const std::exception& error) {
          failure = AppError::platform(QString::fromLocal8Bit(error.what()));
        }
        backOnMainThread(self, [failure](ConnectionModel* model) { model->finishChange(failure); });
      },
      kUserInitiatedPriority);
}

void ConnectionModel::finishChange(const std::optional<AppError>& failure) {
  if (failure) setError(failure->description);
  setChanging(false);
  emit changeFinished();
  refresh();
}

void ConnectionModel::setRunning(bool value) {
  if (m_running == value) return;
  m_running = value;
  emit runningChanged(value);
}

void ConnectionModel::setAccountOnline(bool value) {
  if (m_accountOnline == value) return;
  m_accountOnline = value;
  emit accountOnlineChanged(value);
}

void ConnectionModel::setMcpOnline(bool value) {
  if (m_mcpOnline == value) return;
  m_mcpOnline = value;
  emit mcpOnlineChanged(value);
}

void ConnectionModel::setChanging(bool value) {
  if (m_changing == value) return;
  m_changing = value;
  emit changingChanged(value);
}

void ConnectionModel::setError(const std::optional<QString>& value) {
  if (m_error == value) return;
  m_error = value;
  emit errorChanged(error());
}
