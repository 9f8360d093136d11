/*
 * Each accepted socket gets its own buffer, and its readyRead handler gathers bytes until parse
 * finds a whole request. The request is then recorded and passed to the handler, or answered 404
 * when no handler is set. The answer closes the socket at once, parks it in the held list, or is
 * written straight away. Each written response closes the connection, so every socket carries
 * exactly one request.
 */
#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for the desktop tests. Each request is recorded and
// answered by a handler; an answer can be held back and released later, or the connection can
// be closed without any answer.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

struct RecordedRequest {
  QByteArray method;
  QByteArray path;
  QMap<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;

  // Lower-cases the asked name so the lookup matches the lower-case keys that parse stores.
  QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

struct ScriptedResponse {
  int status = 200;
  QByteArray body;
  bool hold = false;            // keep the connection open; answer when released
  bool dropConnection = false;  // close without writing anything
};

class FakeHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  FakeHttpServer() {
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { accept(); });
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
  quint16 port() const { return m_server.serverPort(); }
  QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

  void setHandler(Handler handler) { m_handler = std::move(handler); }

  const QList<RecordedRequest>& requests() const { return m_requests; }
  QList<RecordedRequest> requestsTo(const QByteArray& path) const {
    QList<RecordedRequest> matching;
    for (const auto& request : m_requests) {
      if (request.path == path) matching.append(request);
    }
    return matching;
  }
  // Counts held entries even when their socket has since disconnected and been deleted.
  int heldCount() const { return static_cast<int>(m_held.size()); }

  // Answers every held request with `response`.
  void releaseHeld(const ScriptedResponse& response) {
    // The list is emptied before any write, so a request held while releasing waits for the next
    // release.
    const auto held = std::exchange(m_held, {});
    for (const auto& socket : held) {
      if (socket) write(socket, response);
    }
  }

  // Codes not listed get the generic phrase, e.g. 418 produces the status line "HTTP/1.1 418
  // Status".
  static QByteArray reasonPhrase(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 401:
        return "Unauthorized";
      case 402:
        return "Payment Required";
      case 403:
        return "Forbidden";
      case 404:
        return "Not Found";
      case 500:
        return "Internal Server Error";
      default:
        return "Status";
    }
  }

 private:
  struct Connection {
    QByteArray buffer;
  };

  void accept() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
      // Shared with the lambda so the buffer lives exactly as long as the socket's connection.
      auto connection = std::make_shared<Connection>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, connection] {
        connection->buffer += socket->readAll();
        RecordedRequest request;
        // An incomplete request keeps its bytes and waits for the next readyRead.
        if (!parse(connection->buffer, request)) return;
        connection->buffer.clear();
        m_requests.append(request);
        const ScriptedResponse response = m_handler ? m_handler(request) : ScriptedResponse{404, {}};
        if (response.dropConnection) {
          socket->abort();
          socket->deleteLater();
        } else if (response.hold) {
          m_held.append(socket);
        } else {
          write(socket, response);
        }
      });
      // The socket deletes itself on disconnect, which turns its QPointer in m_held to null.
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  }

  // True once `buffer` holds the whole request (head and Content-Length bytes of body).
  static bool parse(const QByteArray& buffer, RecordedRequest& request) {
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return false;
    // Lines are split on '\n' only; trimmed() later strips each trailing '\r'.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      // Lines without a colon, or starting with one, are ignored.
      if (colon > 0)
        request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // A missing Content-Length reads as 0, so the body is empty; e.g. with the head ending at 40
    // and length 5, the buffer needs 49 bytes.
    const qsizetype length = request.header("content-length").toLongLong();
    if (buffer.size() < headEnd + 4 + length) return false;
    request.body = buffer.mid(headEnd + 4, length);
    return true;
  }

  static void write(QTcpSocket* socket, const ScriptedResponse& response) {
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(response.body.size()) +
        "\r\nConnection: close\r\n\r\n" + response.body;
    socket->write(out);
    // Matches the Connection: close header, so the client sees the body end when the socket
    // closes.
    socket->disconnectFromHost();
  }

  QTcpServer m_server;
  Handler m_handler;
  QList<RecordedRequest> m_requests;
  QList<QPointer<QTcpSocket>> m_held;
};
