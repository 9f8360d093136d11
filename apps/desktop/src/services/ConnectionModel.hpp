#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "services/AppError.hpp"
#include "services/Channel.hpp"
#include "services/UserMessage.hpp"

// The window's summary of the agent: whether its launchd job runs, whether each gateway
// channel is up, and whether a connect or disconnect is under way. Lives on the main thread;
// the blocking work (launchctl, status files) runs on QThreadPool and comes back here.
class ConnectionModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(bool accountOnline READ accountOnline NOTIFY accountOnlineChanged)
  Q_PROPERTY(bool mcpOnline READ mcpOnline NOTIFY mcpOnlineChanged)
  Q_PROPERTY(bool changing READ changing NOTIFY changingChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)

 public:
  // What the model asks of the agent's job; the default goes through AgentControl.
  struct Backend {
    std::function<std::optional<qint64>()> runningPID;
    // Throws AppError on failure, like AgentControl::setEnabled.
    std::function<void(bool enabled)> setEnabled;
    // Whether `channel` is online for that process (AgentPresence::isRecent by default).
    std::function<bool(std::optional<qint64> pid, Channel channel)> isRecent;
    // Whether a well-formed credential is stored (DeviceCredential::exists by default).
    std::function<bool()> hasCredential;
  };
  static Backend agentControlBackend();

  explicit ConnectionModel(QObject* parent = nullptr);
  ConnectionModel(Backend backend, QObject* parent);

  bool running() const { return m_running; }
  bool accountOnline() const { return m_accountOnline; }
  bool mcpOnline() const { return m_mcpOnline; }
  bool changing() const { return m_changing; }
  // The description of the last failed connect or disconnect, in English; empty when there is
  // none. errorMessage() is the same as a UserMessage.
  QString error() const { return m_error ? m_error->english() : QString(); }
  std::optional<UserMessage> errorMessage() const { return m_error; }
  bool hasError() const { return m_error.has_value(); }
  quint64 generation() const { return m_generation; }

  // Running, account channel up, and a well-formed credential stored, as of the last
  // evaluation (the credential file is read on the pool with the rest of the status).
  Q_INVOKABLE bool accountConnected() const { return m_running && m_accountOnline && m_credentialStored; }

 public slots:
  // Schedules one status evaluation; does nothing while a change is in progress.
  void refresh();
  // Connects (true) or disconnects (false) the agent, then refreshes; `changing` lasts until
  // that refresh is published. Ignored while changing.
  // A failure is published as its description or, given `failureText`, as that text with the
  // description for its %1.
  void setEnabled(bool enabled, std::optional<texts::MessageId> failureText = std::nullopt);

 signals:
  void runningChanged(bool running);
  void accountOnlineChanged(bool online);
  void mcpOnlineChanged(bool online);
  void changingChanged(bool changing);
  void errorChanged(const QString& error);
  // After an evaluation was published (not after one that was dropped).
  void refreshed();
  // After a connect or disconnect finished and the evaluation that follows it was published
  // (just before that evaluation's refreshed()).
  void changeFinished();

 private:
  struct Evaluation {
    bool running = false;
    bool account = false;
    bool mcp = false;
    bool credential = false;
  };

  void evaluate(quint64 generation);
  void publish(quint64 generation, const Evaluation& evaluation);
  void finishChange(const std::optional<UserMessage>& failure);
  void setChanging(bool value);
  void setError(const std::optional<UserMessage>& value);

  Backend m_backend;
  bool m_running = false;
  bool m_accountOnline = false;
  bool m_mcpOnline = false;
  bool m_credentialStored = false;
  bool m_changing = false;
  std::optional<UserMessage> m_error;
  quint64 m_generation = 0;
};
