#pragma once

// A minimal gateway on 127.0.0.1 for tests that run the real agent: it accepts every
// WebSocket opening handshake on any path, acknowledges the session with "ready" and answers
// each heartbeat with "pong". Nothing else: enough for the agent to write its status files.

#include <QCryptographicHash>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

namespace test_support {

class AcknowledgingGateway : public QObject {
 public:
  AcknowledgingGateway() {
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
      }
    });
    m_server.listen(QHostAddress::LocalHost, 0);
  }

  bool listening() const { return m_server.isListening(); }
  QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
  QStringList paths() const { return m_paths; }

 private:
  static QByteArray textFrame(const QByteArray& text) {
    return QByteArray(1, char(0x81)) + QByteArray(1, char(text.size())) + text;  // short, unmasked
  }

  void serve(QTcpSocket* socket) {
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    if (!m_open.contains(socket)) {
      const qsizetype end = buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      const QString head = QString::fromLatin1(buffer.left(end));
      buffer.remove(0, end + 4);
      const auto key = QRegularExpression("(?im)^sec-websocket-key:\\s*(\\S+)").match(head);
      m_paths << head.section(' ', 1, 1);
      const QByteArray accept =
          QCryptographicHash::hash(key.captured(1).toLatin1() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                   QCryptographicHash::Sha1)
              .toBase64();
      socket->write(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          accept + "\r\n\r\n");
      socket->write(textFrame("ready"));
      m_open.insert(socket);
    }
    // Client frames are masked; answer each text frame (a heartbeat) with "pong".
    while (buffer.size() >= 2) {
      const int opcode = buffer[0] & 0x0f;
      qsizetype length = buffer[1] & 0x7f;
      qsizetype header = 2;
      if (length == 126) {
        if (buffer.size() < 4) return;
        length = (uchar(buffer[2]) << 8) | uchar(buffer[3]);
        header = 4;
      } else if (length == 127) {
        socket->abort();  // heartbeats are never that long
        return;
      }
      const qsizetype total = header + 4 + length;
      if (buffer.size() < total) return;
      buffer.remove(0, total);
      if (opcode == 0x1) socket->write(textFrame("pong"));
      if (opcode == 0x8) socket->disconnectFromHost();
    }
  }

  QTcpServer m_server;
  QHash<QTcpSocket*, QByteArray> m_buffers;
  QSet<QTcpSocket*> m_open;
  QStringList m_paths;
};

}  // namespace test_support
