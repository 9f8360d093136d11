/*
 * Builds and renders user messages. A message is either a verbatim text or a MessageId pattern
 * whose %1 to %9 placeholders are filled from m_values, each value rendered by its own english()
 * call, so messages can nest.
 */
#include "services/UserMessage.hpp"

UserMessage::UserMessage(texts::MessageId id, QList<UserMessage> values) : m_id(id), m_values(std::move(values)) {}

UserMessage UserMessage::verbatim(const QString& text) {
  UserMessage message;
  message.m_verbatim = text;
  return message;
}

// Both a default message and a verbatim empty text count as empty.
bool UserMessage::isEmpty() const { return !m_id && m_verbatim.isEmpty(); }

QString UserMessage::english() const {
  if (!m_id) return m_verbatim;
  const QString pattern = texts::message(*m_id);
  // One pass over the pattern, so a value that itself contains "%2" stays as it is.
  QString result;
  result.reserve(pattern.size());
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    const QChar c = pattern[i];
    // Example: "member \"%1\"" with the value x gives member "x"; a %2 with only one value fails
    // the check below and stays as written.
    if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const qsizetype index = pattern[i + 1].digitValue() - 1;
      if (index < m_values.size()) {
        result += m_values[index].english();
        ++i;
        continue;
      }
    }
    result += c;
  }
  return result;
}

bool operator==(const UserMessage& a, const UserMessage& b) {
  return a.m_id == b.m_id && a.m_verbatim == b.m_verbatim && a.m_values == b.m_values;
}
