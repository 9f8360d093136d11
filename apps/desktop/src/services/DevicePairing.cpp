/*
 * Runs the browser pairing flow and checks an already stored credential. begin() posts a start
 * request. onStartFinished decodes and checks the answer, opens the approval page with the user
 * code, and creates a PollTask whose single-shot timer drives repeated status requests until
 * approval, expiry or cancel. approve() installs the credential through DeviceCredential and emits
 * approved(). cancel() and each begin() bump m_requestGeneration, so replies from abandoned
 * attempts publish nothing. existingCredentialIsValid is a separate static call that posts the
 * stored credential to the verify path.
 */
#include "services/DevicePairing.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <cmath>
#include <memory>
#include <string_view>

#include <kavro/pairing_api.hpp>

#include "services/ServiceOrigin.hpp"
#include "services/SharedText.hpp"

namespace {

// Counted in grapheme clusters by requestName, not in UTF-16 code units.
constexpr int kNameLimit = 90;
namespace pairing_member = kavro::pairing_member;

// The decoded start answer. Its values are checked for use in onStartFinished, not here.
struct StartPair {
  QString pairingId;
  QString userCode;
  QString credential;
  qint64 expiresInSeconds = 0;
};

// The decoded status answer. A null deviceId counts as absent, and approval needs one present.
struct PairState {
  bool approved = false;
  std::optional<QString> deviceId;
};

using texts::MessageId;

// Every decoding error is a platform error whose message is ResponseUnreadable, with the specific
// detail as its argument.
AppError decodingError(const UserMessage& detail) {
  return AppError::platform(UserMessage(MessageId::ResponseUnreadable, {detail}));
}

// The member name is inserted verbatim, so it is shown as the protocol spells it.
AppError memberError(MessageId id, std::string_view name) {
  return decodingError(UserMessage(id, {UserMessage::verbatim(sharedText(name))}));
}

// Parses a body that must be one JSON object.
std::optional<AppError> parseObject(const QByteArray& body, QJsonObject& object) {
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
  // The parser's own description, as the platform gives it.
  if (parseError.error != QJsonParseError::NoError)
    return decodingError(UserMessage::verbatim(parseError.errorString()));
  // Valid JSON that is an array or a scalar is rejected here, so the member lookups below only
  // ever run on objects.
  if (!document.isObject()) return decodingError(UserMessage(MessageId::ExpectedJsonObject));
  object = document.object();
  return std::nullopt;
}

std::optional<AppError> requireString(const QJsonObject& object, std::string_view name, QString& out) {
  const QJsonValue value = object.value(sharedText(name));
  // Absence and a wrong type get different messages. A null counts as the wrong type here, unlike
  // in optionalString.
  if (value.isUndefined()) return memberError(MessageId::MissingMember, name);
  if (!value.isString()) return memberError(MessageId::MemberNotString, name);
  out = value.toString();
  return std::nullopt;
}

// An absent or null optional member is absent; any other non-string is a decoding error.
std::optional<AppError> optionalString(const QJsonObject& object, std::string_view name, std::optional<QString>& out) {
  const QJsonValue value = object.value(sharedText(name));
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  if (!value.isString()) return memberError(MessageId::MemberNotString, name);
  out = value.toString();
  return std::nullopt;
}

std::optional<AppError> decodeStartPair(const QByteArray& body, StartPair& out) {
  QJsonObject object;
  if (auto error = parseObject(body, object)) return error;
  if (auto error = requireString(object, pairing_member::pairing_id, out.pairingId)) return error;
  if (auto error = requireString(object, pairing_member::user_code, out.userCode)) return error;
  if (auto error = requireString(object, pairing_member::credential, out.credential)) return error;
  const QJsonValue expires = object.value(sharedText(pairing_member::expires_in_seconds));
  if (expires.isUndefined()) return memberError(MessageId::MissingMember, pairing_member::expires_in_seconds);
  // The NaN default makes a non-number fail isfinite as well as isDouble. For example, 600 passes,
  // 600.5 fails the floor test, and "600" as a string fails isDouble.
  const double number = expires.toDouble(std::nan(""));
  // An integer member: no fraction, and within the range of a 64-bit integer.
  if (!expires.isDouble() || !std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9.0e15) {
    return memberError(MessageId::MemberNotInteger, pairing_member::expires_in_seconds);
  }
  // The cast is exact because the value was checked above to be whole and bounded.
  out.expiresInSeconds = static_cast<qint64>(number);
  return std::nullopt;
}

std::optional<AppError> decodePairState(const QByteArray& body, PairState& out) {
  QJsonObject object;
  if (auto error = parseObject(body, object)) return error;
  const QJsonValue approved = object.value(sharedText(pairing_member::approved));
  if (approved.isUndefined()) return memberError(MessageId::MissingMember, pairing_member::approved);
  if (!approved.isBool()) return memberError(MessageId::MemberNotBoolean, pairing_member::approved);
  out.approved = approved.toBool();
  if (auto error = optionalString(object, pairing_member::device_id, out.deviceId)) return error;
  // email is only type-checked and then dropped. A non-string email makes the whole status answer
  // undecodable, which onStatusFinished treats as no answer.
  std::optional<QString> email;
  if (auto error = optionalString(object, pairing_member::email, email)) return error;
  return std::nullopt;
}

// toStdString yields UTF-8 for the shared library's check.
bool validUserCode(const QString& code) { return kavro::is_user_code(code.toStdString()); }

// What came back for one request: a transport failure, an HTTP response, or neither.
struct Outcome {
  std::optional<AppError> transportError;
  bool isHttp = false;
  int status = 0;
  QByteArray body;
};

Outcome outcomeOf(QNetworkReply* reply) {
  Outcome outcome;
  const QNetworkReply::NetworkError error = reply->error();
  // Codes below 200 are connection, time-out, TLS and proxy failures; the rest describe an
  // HTTP answer (401, 404, 500, ...) that we judge by its status instead.
  const bool transport = error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
  if (transport) {
    outcome.transportError = AppError::platform(reply->errorString(), static_cast<int>(error));
    return outcome;
  }
  // When an HTTP status is present, the body is kept even for answers such as 404, and the caller
  // decides by status. With neither a status nor an error the outcome is empty. Callers treat that
  // as their own failure: pairError(1) at start, pairError(4) in validation.
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) {
    outcome.isHttp = true;
    outcome.status = status.toInt();
    outcome.body = reply->readAll();
  } else if (error != QNetworkReply::NoError) {
    outcome.transportError = AppError::platform(reply->errorString(), static_cast<int>(error));
  }
  return outcome;
}

// setPath replaces the base's path, so the base contributes only scheme, host and port. Each
// request gets the transfer timeout and bypasses the HTTP cache for both loading and saving.
QNetworkReply* postJson(QNetworkAccessManager* network, const QUrl& base, std::string_view path, const QByteArray& body,
                        const QByteArray& authorization = {}) {
  QUrl url = base;
  url.setPath(sharedText(path));
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  // Only existingCredentialIsValid passes an authorization. The status request carries the pairing
  // credential in its body instead.
  if (!authorization.isEmpty()) request.setRawHeader("Authorization", authorization);
  request.setTransferTimeout(DevicePairing::kRequestTimeoutMs);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  return network->post(request, body);
}

QByteArray compactJson(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Milliseconds since the first call. The function-local static starts the timer once, so every
// object using the default clock reads the same monotonic base.
qint64 monotonicNow() {
  static const QElapsedTimer started = [] {
    QElapsedTimer timer;
    timer.start();
    return timer;
  }();
  return started.elapsed();
}

}  // namespace

// One approval loop: the state of `poll` between its asynchronous steps.
class DevicePairing::PollTask : public QObject {
 public:
  // Single-shot, so each status answer decides whether another poll is scheduled, and polls of one
  // task never overlap.
  explicit PollTask(QObject* parent) : QObject(parent) { timer.setSingleShot(true); }

  QString pairingId;
  QString credential;
  // The m_requestGeneration value at begin(). A mismatch means the task belongs to an abandoned
  // attempt.
  quint64 generation = 0;
  // An absolute reading of m_clock in milliseconds. At or after it, the next timeout ends the loop
  // as expired.
  qint64 deadline = 0;
  // Set by cancel() and finishPoll(). It is checked before each poll and after each answer, since
  // handlers hold the task directly.
  bool cancelled = false;
  QTimer timer;
  // The status request in flight. As a QPointer it reads null once the reply is deleted.
  QPointer<QNetworkReply> reply;
};

// Without a given manager, every instance shares sharedSession(). m_clock defaults to monotonicNow
// until setClock replaces it.
DevicePairing::DevicePairing(QObject* parent, QNetworkAccessManager* network)
    : QObject(parent),
      m_network(network ? network : sharedSession()),
      m_base(ServiceOrigin::origin()),
      m_clock(monotonicNow) {}

DevicePairing::~DevicePairing() {
  // Give up requests in flight without running their handlers on a half-destroyed object.
  const auto drop = [this](QNetworkReply* reply) {
    if (!reply) return;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
  };
  drop(m_startReply);
  // The PollTask is a child of this object and is destroyed with it, so only its reply needs
  // dropping.
  if (m_polling) drop(m_polling->reply);
}

QNetworkAccessManager* DevicePairing::sharedSession() {
  // With a QPointer, a destroyed manager is replaced on the next call instead of being returned
  // dangling. Parenting to the application keeps it for the application's lifetime.
  static QPointer<QNetworkAccessManager> session;
  if (!session) session = new QNetworkAccessManager(QCoreApplication::instance());
  return session;
}

QString DevicePairing::requestName(const QString& systemName) {
  if (systemName.isEmpty()) return QStringLiteral("Mac");
  // Characters as the user sees them, so a cut never splits an accented letter or an emoji.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, systemName);
  // For a 95-character name the loop stops after 90 boundaries and left() keeps those 90. For
  // "abc" the fourth toNextBoundary returns -1, position() becomes -1, and the whole name is
  // returned. Exactly 90 characters ends at the text's length and also keeps the whole name.
  int count = 0;
  while (count < kNameLimit && finder.toNextBoundary() != -1) ++count;
  return finder.position() == -1 ? systemName : systemName.left(finder.position());
}

// Codes 1 to 4 are this class's own failures. Any other code is passed from an HTTP status; for
// example, 500 gives ServerRefusedDevice with "500" as its argument.
AppError DevicePairing::pairError(int code) {
  switch (code) {
    case 1:
      return AppError::of(kErrorDomain, 1, UserMessage(MessageId::VerificationUnavailable));
    case 2:
      return AppError::of(kErrorDomain, 2, UserMessage(MessageId::UnexpectedResponse));
    case 3:
      return AppError::of(kErrorDomain, 3, UserMessage(MessageId::BrowserDidNotOpen));
    case 4:
      return AppError::of(kErrorDomain, 4, UserMessage(MessageId::ExistingDeviceUnverified));
    default:
      return AppError::of(kErrorDomain, code,
                          UserMessage(MessageId::ServerRefusedDevice, {UserMessage::verbatim(QString::number(code))}));
  }
}

void DevicePairing::existingCredentialIsValid(QObject* context, ValidityHandler handler,
                                              QNetworkAccessManager* network) {
  const QString credential = DeviceCredential::stored();
  // Queued even here, as on the network path, so the handler never runs before this call returns,
  // and it is skipped if context is gone.
  if (credential.isEmpty()) {
    QMetaObject::invokeMethod(
        context, [handler] { handler(false, std::nullopt); }, Qt::QueuedConnection);
    return;
  }
  if (!network) network = sharedSession();
  QNetworkReply* reply = postJson(network, ServiceOrigin::origin(), kavro::pairing_verify_path, QByteArrayLiteral("{}"),
                                  "Bearer " + credential.toUtf8());
  // The reply is freed when it finishes, also when `context` is gone by then and the handler
  // never runs.
  QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
  QObject::connect(reply, &QNetworkReply::finished, context, [reply, handler] {
    const Outcome outcome = outcomeOf(reply);
    // A transport failure reports an error, so `valid` means nothing.
    if (outcome.transportError) return handler(false, outcome.transportError);
    // Neither an HTTP status nor a transport error is reported as ExistingDeviceUnverified (code
    // 4).
    if (!outcome.isHttp) return handler(false, pairError(4));
    switch (outcome.status) {
      case 200:
        return handler(true, std::nullopt);
      // These statuses mean the service rejects the credential: invalid, with no error. Any other
      // non-200 status reports an error and leaves validity unknown.
      case 401:
      case 403:
      case 404:
        return handler(false, std::nullopt);
      default:
        return handler(false, pairError(outcome.status));
    }
  });
}

// Each setter below emits only on an actual change, so the repeated resets in cancel() and
// failStart() send no redundant signals.
void DevicePairing::setAwaitingApproval(bool value) {
  if (m_awaitingApproval == value) return;
  m_awaitingApproval = value;
  emit awaitingApprovalChanged(value);
}

void DevicePairing::setBusy(bool value) {
  if (m_busy == value) return;
  m_busy = value;
  emit busyChanged(value);
}

void DevicePairing::setVerified(bool value) {
  if (m_verified == value) return;
  m_verified = value;
  emit verifiedChanged(value);
}

void DevicePairing::setMessage(const UserMessage& value) {
  if (m_message == value) return;
  m_message = value;
  emit messageChanged(message());
}

void DevicePairing::cancel() {
  // Bumping first invalidates every captured generation. This includes a start request still in
  // flight, whose reply continues but publishes nothing when it returns.
  ++m_requestGeneration;
  if (m_polling) {
    PollTask* task = m_polling;
    m_polling = nullptr;
    // Setting cancelled as well as clearing the pointer stops the timer lambda and status handler,
    // which hold the task directly.
    task->cancelled = true;
    task->timer.stop();
    if (task->reply) {
      // Disconnected first, so nothing of it reaches the task; freed here for the same reason.
      task->reply->disconnect(this);
      task->reply->abort();
      task->reply->deleteLater();
    }
    // Deferred deletion. The status handler's QPointer guard reads null once it happens.
    task->deleteLater();
  }
  setAwaitingApproval(false);
  setBusy(false);
  setMessage(UserMessage());
}

void DevicePairing::begin() {
  if (m_busy || m_awaitingApproval) return;
  // Runs even when idle, to drop an expired or failed attempt's state and take a fresh generation.
  // For example, 4 becomes 5, and this attempt captures 5.
  cancel();
  const quint64 generation = m_requestGeneration;
  setBusy(true);
  // A new attempt clears verified until it is approved again.
  setVerified(false);
  setMessage(UserMessage());

  QJsonObject body;
  // With no name source the name is empty, which requestName turns into "Mac".
  body.insert(sharedText(pairing_member::name), requestName(m_computerName ? m_computerName() : QString()));
  body.insert(sharedText(pairing_member::os), QStringLiteral("macos"));
  QNetworkReply* reply = postJson(m_network, m_base, kavro::pairing_start_path, compactJson(body));
  // Kept only so the destructor can abort it; the handler receives the reply directly.
  m_startReply = reply;
  connect(reply, &QNetworkReply::finished, this, [this, reply, generation] { onStartFinished(reply, generation); });
}

void DevicePairing::failStart(const AppError& error, quint64 generation) {
  // A stale attempt publishes nothing: `cancel` already reset the fields, and `busy` may now
  // belong to a newer attempt.
  if (m_requestGeneration != generation) return;
  setAwaitingApproval(false);
  setMessage(error.shown());
  setBusy(false);
}

void DevicePairing::onStartFinished(QNetworkReply* reply, quint64 generation) {
  // Scheduled for deletion first, so every early return below still frees it.
  reply->deleteLater();
  if (m_startReply == reply) m_startReply = nullptr;

  const Outcome outcome = outcomeOf(reply);
  if (outcome.transportError) return failStart(*outcome.transportError, generation);
  // A non-200 answer, or one with no status, becomes VerificationUnavailable (code 1), and its
  // body is ignored.
  if (!outcome.isHttp || outcome.status != 200) return failStart(pairError(1), generation);
  StartPair start;
  if (auto error = decodeStartPair(outcome.body, start)) return failStart(*error, generation);
  // Beyond the JSON shape, the values must be usable. The credential must have the stored form,
  // the expiry must be at least one second and at most the library's maximum, and the library must
  // accept the user code.
  const bool acceptable = DeviceCredential::hasForm(start.credential) && start.expiresInSeconds >= 1 &&
                          start.expiresInSeconds <= kavro::pairing_max_lifetime_seconds &&
                          validUserCode(start.userCode);
  if (!acceptable) return failStart(pairError(2), generation);
  // A stale attempt stops before anything opens the browser.
  if (m_requestGeneration != generation) return;

  QUrl address = m_base;
  address.setPath(sharedText(kavro::pairing_page_path));
  // The fragment is the library's page fragment followed by the user code.
  address.setFragment(sharedText(kavro::pairing_page_fragment) + start.userCode);
  // An invalid or scheme-less address, no opener, or an opener returning false all end as
  // BrowserDidNotOpen (code 3).
  if (!address.isValid() || address.scheme().isEmpty() || !m_openUrl || !m_openUrl(address)) {
    return failStart(pairError(3), generation);
  }
  // The opener may run an event loop; a cancel in the meantime wins.
  if (m_requestGeneration != generation) return;

  setAwaitingApproval(true);
  setMessage(UserMessage(MessageId::ApproveInBrowser));

  auto* task = new PollTask(this);
  task->pairingId = start.pairingId;
  task->credential = start.credential;
  task->generation = generation;
  // For example, with a clock reading of 50000 and an expiry of 600 seconds, the deadline is
  // 650000, and polling continues while the clock reads below it.
  task->deadline = m_clock() + start.expiresInSeconds * 1000;
  // The deadline is checked only at each timeout. Expiry is therefore noticed up to one interval,
  // plus a request's time, after the deadline passes.
  connect(&task->timer, &QTimer::timeout, this, [this, task] {
    if (pollShouldContinue(task)) return sendStatus(task);
    // The loop ended without a cancel or a newer attempt: the approval window has passed.
    const bool current = !task->cancelled && m_requestGeneration == task->generation;
    finishPoll(task);
    if (current) {
      setAwaitingApproval(false);
      setMessage(UserMessage(MessageId::ApprovalExpired));
    }
  });
  m_polling = task;
  // busy ends once polling starts. awaitingApproval, set above, now keeps begin() from starting a
  // second attempt.
  setBusy(false);
  // The first status request goes out at once. The interval applies only between an answer and the
  // next request.
  sendStatus(task);
}

bool DevicePairing::pollShouldContinue(const PollTask* task) const {
  return !task->cancelled && m_requestGeneration == task->generation && m_clock() < task->deadline;
}

void DevicePairing::sendStatus(PollTask* task) {
  QJsonObject body;
  body.insert(sharedText(pairing_member::pairing_id), task->pairingId);
  body.insert(sharedText(pairing_member::credential), task->credential);
  QNetworkReply* reply = postJson(m_network, m_base, kavro::pairing_status_path, compactJson(body));
  task->reply = reply;
  // A reply that finishes after its poll was cancelled (and the task deleted) is dropped.
  connect(reply, &QNetworkReply::finished, this, [this, guard = QPointer<PollTask>(task), reply] {
    reply->deleteLater();
    // Checks both that the task still exists and that this reply is its current one; any other
    // reply is only freed.
    if (guard && guard->reply == reply) onStatusFinished(guard, reply);
  });
}

void DevicePairing::onStatusFinished(PollTask* task, QNetworkReply* reply) {
  // Cleared first so that cancel() and the destructor do not abort a reply that has already
  // finished.
  task->reply = nullptr;
  // A cancelled or superseded task stops here without restarting its timer, which ends its loop.
  if (task->cancelled || m_requestGeneration != task->generation) return;

  // answered is false on a transport error, a non-200 status or an undecodable body. Each of
  // these, like an unapproved state, just schedules the next poll.
  const Outcome outcome = outcomeOf(reply);
  PairState state;
  // Any failure of a status request is ignored; the next one follows after the interval.
  const bool answered =
      !outcome.transportError && outcome.isHttp && outcome.status == 200 && !decodePairState(outcome.body, state);
  // approved true with a null or missing deviceId keeps polling.
  if (answered && state.approved && state.deviceId) return approve(task);
  task->timer.start(m_pollIntervalMs);
}

void DevicePairing::approve(PollTask* task) {
  // On a write failure the attempt ends with AgentCouldNotStart carrying the write error. verified
  // stays false and approved() is not emitted.
  if (auto error = DeviceCredential::install(task->credential)) {
    setAwaitingApproval(false);
    setMessage(UserMessage(MessageId::AgentCouldNotStart, {error->shown()}));
    return finishPoll(task);
  }
  finishPoll(task);
  // First, so that the restart it starts is under way before "awaiting approval" ends: the
  // window goes from awaiting straight to connecting.
  emit approved();
  setAwaitingApproval(false);
  setVerified(true);
  setMessage(UserMessage(MessageId::DeviceApproved));
}

// Clears m_polling only when it still points to this task, so finishing an old task cannot detach
// a newer one. Setting cancelled makes any handler still holding the task ignore it.
void DevicePairing::finishPoll(PollTask* task) {
  if (m_polling == task) m_polling = nullptr;
  task->cancelled = true;
  task->deleteLater();
}
