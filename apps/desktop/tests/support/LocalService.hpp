#pragma once

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <memory>

namespace test_support {

// kavro-service on a free loopback port, its database and admin token in one folder; stopped
// when destroyed.
class LocalService {
 public:
  LocalService() = default;
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;
  ~LocalService() { stop(); }

  // Starts the service and waits until it names its origin. Empty on success, else why not.
  QString start(const QString& binary, const QString& dataDir) {
    stop();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->start(
        binary, {"--port", "0", "--database", dataDir + "/kavro.db", "--admin-token-file", dataDir + "/admin-token"});
    if (!m_process->waitForStarted()) return m_process->errorString();

    // "Kavro service listening on http://127.0.0.1:PORT ..." names the port it took.
    static const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:[0-9]+)"));
    QByteArray output;
    while (m_origin.isEmpty() && m_process->state() == QProcess::Running) {
      if (!m_process->waitForReadyRead(15000)) break;
      output += m_process->readAllStandardOutput();
      const auto match = listening.match(QString::fromUtf8(output));
      if (match.hasMatch()) m_origin = match.captured(1);
    }
    if (m_origin.isEmpty()) return QString::fromUtf8(output + m_process->readAllStandardError());

    QFile token(dataDir + "/admin-token");
    if (token.open(QIODevice::ReadOnly)) m_adminToken = token.readAll().trimmed();
    if (m_adminToken.isEmpty()) return QStringLiteral("no admin token in ") + token.fileName();
    return {};
  }

  // Terminates the service; true when it is gone (or never ran).
  bool stop() {
    m_origin.clear();
    m_adminToken.clear();
    if (!m_process) return true;
    if (m_process->state() != QProcess::NotRunning) {
      m_process->terminate();
      if (!m_process->waitForFinished(10000)) m_process->kill();
      m_process->waitForFinished();
    }
    const bool gone = m_process->state() == QProcess::NotRunning;
    m_process.reset();
    return gone;
  }

  const QString& origin() const { return m_origin; }
  const QByteArray& adminToken() const { return m_adminToken; }

 private:
  std::unique_ptr<QProcess> m_process;
  QString m_origin;
  QByteArray m_adminToken;
};

}  // namespace test_support
