#pragma once

#include <QString>

#include <optional>

#include <kavro/job.hpp>

#include "services/AppError.hpp"

// Installs the agent and its per-user launchd job and drives the job through launchctl
// (LaunchctlRunner).
// Every operation blocks until launchctl exits and every file is written: call them on a
// background thread, never on the main thread. Failures are thrown as AppError: the app's
// own checks with domain "Halvek" and code 2, file-system and property-list failures as
// platform errors.
namespace AgentControl {

// kavro::job_label, for string concatenation with QString (the view holds a whole literal).
inline constexpr const char* kLabel = kavro::job_label.data();
inline constexpr const char* kErrorDomain = "Halvek";
inline constexpr int kErrorCode = 2;

// "gui/<uid>/local.kavro.agent", the launchd service target.
QString target();
// "gui/<uid>", the user's launchd domain.
QString domain();
// ~/Library/LaunchAgents/local.kavro.agent.plist
QString plist();
// ~/Library/Application Support/Kavro/bin/kavro-agent
QString binary();

// The agent executable that ships with the app (resource "kavro-agent"); empty when missing.
QString agentResource();
// Looks for the resource in `folder` instead of beside the app; empty restores the default.
void setResourceDirectory(const QString& folder);

// Installs or updates the agent executable, then creates or migrates the job definition.
void ensureInstalled();
// true: install, enable, (re)load and start the job; false: disable and unload it.
void setEnabled(bool enabled);
// The same as setEnabled(true).
void restart();
// The process id of the running job, or none. Never throws.
std::optional<qint64> runningPID();

}  // namespace AgentControl
