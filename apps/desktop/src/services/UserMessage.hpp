#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "services/Texts.hpp"

// A message a service has for the user: one of the services' texts (texts::MessageId) with the
// values for its placeholders, or a verbatim text (a path, a number, the platform's own
// description, another program's output). A value may itself be a message, as in "Device
// approved, but the Agent could not start: %1". The interface shows it as it is, in English,
// whatever its own language.
class UserMessage {
 public:
  UserMessage() = default;
  explicit UserMessage(texts::MessageId id, QList<UserMessage> values = {});
  static UserMessage verbatim(const QString& text);

  bool isEmpty() const;
  std::optional<texts::MessageId> id() const { return m_id; }

  // The message with its values filled in: what the interface shows, what tests, logs and the
  // services' error descriptions carry.
  QString english() const;

  friend bool operator==(const UserMessage& a, const UserMessage& b);

 private:
  std::optional<texts::MessageId> m_id;
  QString m_verbatim;
  QList<UserMessage> m_values;
};
