#pragma once

#include <QString>
#include <QStringList>

// A short query of a system setting through a program the system provides (gsettings,
// defaults). Blocks for up to 1.5 seconds: call it on a pool thread.
namespace SettingQuery {

// The trimmed standard output of `program` with `arguments`, or an empty string when it is
// missing, fails or takes too long.
QString run(const QString& program, const QStringList& arguments);

}  // namespace SettingQuery
