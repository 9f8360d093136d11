#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

#include "services/Texts.hpp"

// A message a service has for the user: one of the app's texts (texts::Id) with the values for
// its placeholders, or a verbatim text that reads the same in every language (a path, a number,
// the platform's own description, another program's output). A value may itself be a message,
// so "Device approved, but the Agent could not start: %1" reads in one language throughout.
class UserMessage {
 public:
  UserMessage() = default;
  explicit UserMessage(texts::Id id, QList<UserMessage> values = {});
  static UserMessage verbatim(const QString& text);

  bool isEmpty() const;
  std::optional<texts::Id> id() const { return m_id; }

  // The message in `language` (by texts::isPersian), its values in the same language.
  QString text(QStringView language) const;
  // The English form: what tests, logs and the services' error descriptions carry.
  QString english() const;

  friend bool operator==(const UserMessage& a, const UserMessage& b);

 private:
  std::optional<texts::Id> m_id;
  QString m_verbatim;
  QList<UserMessage> m_values;
};
