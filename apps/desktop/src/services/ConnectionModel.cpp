#include "services/ConnectionModel.hpp"

#include <exception>

#include "services/AgentControl.hpp"
#include "services/AgentPresence.hpp"
#include "services/DevicePairing.hpp"
#include "services/PoolTask.hpp"

ConnectionModel::Backend ConnectionModel::agentControlBackend() {
  return Backend{
      [] { return AgentControl::runningPID(); },
      [](bool enabled) { AgentControl::setEnabled(enabled); },
      [](std::optional<qint64> pid, Channel channel) { return AgentPresence::isRecent(pid, channel); },
      [] { return DeviceCredential::exists(); },
  };
}

ConnectionModel::ConnectionModel(QObject* parent) : ConnectionModel(agentControlBackend(), parent) {}

ConnectionModel::ConnectionModel(Backend backend, QObject* parent) : QObject(parent), m_backend(std::move(backend)) {
  // Whatever the caller left out is the real thing.
  const Backend real = agentControlBackend();
  if (!m_backend.runningPID) m_backend.runningPID = real.runningPID;
  if (!m_backend.setEnabled) m_backend.setEnabled = real.setEnabled;
  if (!m_backend.isRecent) m_backend.isRecent = real.isRecent;
  if (!m_backend.hasCredential) m_backend.hasCredential = real.hasCredential;
}

void ConnectionModel::refresh() {
  if (m_changing) return;
  evaluate(++m_generation);
}

void ConnectionModel::evaluate(quint64 generation) {
  PoolTask::run(
      this,
      [backend = m_backend] {
        Evaluation evaluation;
        std::optional<qint64> pid;
        try {
          pid = backend.runningPID();
        } catch (...) {
          pid.reset();  // a failing query reads as "not running"
        }
        evaluation.running = pid.has_value();
        evaluation.account = backend.isRecent(pid, Channel::account);
        evaluation.mcp = backend.isRecent(pid, Channel::mcp);
        evaluation.credential = backend.hasCredential();
        return evaluation;
      },
      [this, generation](const Evaluation& evaluation) { publish(generation, evaluation); });
}

void ConnectionModel::publish(quint64 generation, const Evaluation& evaluation) {
  // A newer evaluation or a change started after this one: its result is out of date.
  if (generation != m_generation) return;
  // Every value first, then the signals: a listener never sees half of an evaluation.
  const bool runningChange = m_running != evaluation.running;
  const bool accountChange = m_accountOnline != (evaluation.running && evaluation.account);
  const bool mcpChange = m_mcpOnline != (evaluation.running && evaluation.mcp);
  m_running = evaluation.running;
  m_accountOnline = evaluation.running && evaluation.account;
  m_mcpOnline = evaluation.running && evaluation.mcp;
  m_credentialStored = evaluation.credential;
  // A change ends with the first evaluation after it, so the window goes from "Connecting"
  // straight to what the change brought about.
  const bool settled = m_changing;
  m_changing = false;
  if (runningChange) emit runningChanged(m_running);
  if (accountChange) emit accountOnlineChanged(m_accountOnline);
  if (mcpChange) emit mcpOnlineChanged(m_mcpOnline);
  if (settled) {
    emit changingChanged(false);
    emit changeFinished();
  }
  emit refreshed();
}

void ConnectionModel::setEnabled(bool enabled, std::optional<texts::MessageId> failureText) {
  if (m_changing) return;
  setChanging(true);
  setError(std::nullopt);
  ++m_generation;
  PoolTask::run(
      this,
      [backend = m_backend, enabled, failureText]() -> std::optional<UserMessage> {
        const auto framed = [failureText](const UserMessage& description) {
          return failureText ? UserMessage(*failureText, {description}) : description;
        };
        try {
          backend.setEnabled(enabled);
        } catch (const AppError& error) {
          return framed(error.shown());
        } catch (const std::exception& error) {
          // Nothing may escape a pool thread.
          return framed(UserMessage::verbatim(QString::fromLocal8Bit(error.what())));
        }
        return std::nullopt;
      },
      [this](const std::optional<UserMessage>& failure) { finishChange(failure); }, PoolTask::kUserInitiatedPriority);
}

void ConnectionModel::finishChange(const std::optional<UserMessage>& failure) {
  if (failure) setError(*failure);
  // Still changing: the evaluation that follows publishes the outcome and ends the change.
  evaluate(++m_generation);
}

void ConnectionModel::setChanging(bool value) {
  if (m_changing == value) return;
  m_changing = value;
  emit changingChanged(value);
}

void ConnectionModel::setError(const std::optional<UserMessage>& value) {
  if (m_error == value) return;
  m_error = value;
  emit errorChanged(error());
}
