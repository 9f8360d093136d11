#include "services/LaunchctlRunner.hpp"

#include <QProcess>
#include <QStringDecoder>

#include "services/AgentControl.hpp"
#include "services/LaunchctlProgram.hpp"

namespace LaunchctlRunner {

Result run(const QStringList& arguments, int timeoutMs) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(LaunchctlProgram::path(), arguments);
  if (!process.waitForStarted(-1)) return {false, process.errorString()};
  // QProcess drains the pipe while it waits, so a long output cannot block launchctl.
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(-1);
    // Reported like a silent failure: "Unable to update connection."
    return {false, QString()};
  }
  const QByteArray output = process.readAll();
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(output);
  if (decoder.hasError()) text.clear();
  const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  return {ok, text};
}

AppError error(const QString& text) {
  // launchctl's own words are shown as they are.
  return AppError::of(AgentControl::kErrorDomain, AgentControl::kErrorCode,
                      text.isEmpty() ? UserMessage(texts::MessageId::UnableToUpdate) : UserMessage::verbatim(text));
}

}  // namespace LaunchctlRunner
