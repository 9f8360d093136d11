#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

#include "services/AppError.hpp"
#include "services/DeviceCredential.hpp"

class QNetworkAccessManager;
class QNetworkReply;

// Links this computer to the user's account and stores the device credential (DeviceCredential)
// where the agent reads it; then reports approved(), and the connection takes over. Lives on
// the main thread; requests go through one QNetworkAccessManager and resume on the main
// thread, so the fields need no lock. Every continuation compares the generation it started
// with against `requestGeneration` before it publishes anything.
class DevicePairing : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool awaitingApproval READ awaitingApproval NOTIFY awaitingApprovalChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool verified READ verified NOTIFY verifiedChanged)
  Q_PROPERTY(QString message READ message NOTIFY messageChanged)

 public:
  static constexpr const char* kErrorDomain = "KavroPair";
  static constexpr int kRequestTimeoutMs = 12000;
  static constexpr int kPollIntervalMs = 3000;

  // Opens an address in the user's default browser; false when it could not.
  using UrlOpener = std::function<bool(const QUrl&)>;
  // Monotonic milliseconds; the poll deadline is measured on it.
  using Clock = std::function<qint64()>;
  // The computer's name as the system reports it (possibly empty).
  using NameSource = std::function<QString()>;
  // `valid` means something only when `error` is empty.
  using ValidityHandler = std::function<void(bool valid, const std::optional<AppError>& error)>;

  explicit DevicePairing(QObject* parent = nullptr, QNetworkAccessManager* network = nullptr);
  ~DevicePairing() override;
  DevicePairing(const DevicePairing&) = delete;
  DevicePairing& operator=(const DevicePairing&) = delete;

  bool awaitingApproval() const { return m_awaitingApproval; }
  bool busy() const { return m_busy; }
  bool verified() const { return m_verified; }
  // The status line, in English; userMessage() is the same as a UserMessage.
  QString message() const { return m_message.english(); }
  UserMessage userMessage() const { return m_message; }
  // The service origin this object talks to, fixed when it is created.
  QUrl base() const { return m_base; }
  quint64 requestGeneration() const { return m_requestGeneration; }

  // Where the browser and the computer's name come from (the platform; tests replace them).
  // Without an opener a pairing cannot start: it ends with "Could not open your browser".
  void setUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }
  void setClock(Clock clock) { m_clock = std::move(clock); }
  void setPollInterval(int milliseconds) { m_pollIntervalMs = milliseconds; }
  void setComputerNameSource(NameSource source) { m_computerName = std::move(source); }

  // Asks the service whether the stored credential is still valid. `handler` runs once on the
  // thread of `context` (the main thread), unless `context` is destroyed first.
  static void existingCredentialIsValid(QObject* context, ValidityHandler handler,
                                        QNetworkAccessManager* network = nullptr);

  // The app's one network session, created on first use on the calling (main) thread.
  static QNetworkAccessManager* sharedSession();

  // The start request's "name": the first 90 characters of `systemName`, or "Mac" when empty.
  static QString requestName(const QString& systemName);

  // The error of this domain with `code` and its fixed description.
  static AppError pairError(int code);

 public slots:
  // Starts a browser pairing; does nothing while one is starting or awaiting approval.
  void begin();
  // Forgets the current attempt: stops polling and clears the status line. Keeps `verified`.
  void cancel();

 signals:
  void awaitingApprovalChanged(bool awaitingApproval);
  void busyChanged(bool busy);
  void verifiedChanged(bool verified);
  void messageChanged(const QString& message);
  // The device was approved and its credential is stored. Starting the agent with it is the
  // connection's business, not the pairing's.
  void approved();

 private:
  class PollTask;

  void setAwaitingApproval(bool value);
  void setBusy(bool value);
  void setVerified(bool value);
  void setMessage(const UserMessage& value);

  void onStartFinished(QNetworkReply* reply, quint64 generation);
  void failStart(const AppError& error, quint64 generation);
  void sendStatus(PollTask* task);
  void onStatusFinished(PollTask* task, QNetworkReply* reply);
  void approve(PollTask* task);
  bool pollShouldContinue(const PollTask* task) const;
  void finishPoll(PollTask* task);

  QNetworkAccessManager* m_network;
  QUrl m_base;
  bool m_awaitingApproval = false;
  bool m_busy = false;
  bool m_verified = false;
  UserMessage m_message;
  quint64 m_requestGeneration = 0;
  PollTask* m_polling = nullptr;
  QPointer<QNetworkReply> m_startReply;

  UrlOpener m_openUrl;
  Clock m_clock;
  NameSource m_computerName;
  int m_pollIntervalMs = kPollIntervalMs;
};
