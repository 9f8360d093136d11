#pragma once

#include <string_view>

// The per-user launchd job that runs the agent. The desktop app writes its definition and
// drives it through launchctl; launchd (our stand-in outside macOS) reads the definition, runs
// the agent and appends its output to the two log files, which the app shows.
namespace kavro {

inline constexpr std::string_view job_label = "local.kavro.agent";

// Relative to the home directory: the definition, named job_label + ".plist", and the logs.
inline constexpr std::string_view job_folder = "Library/LaunchAgents";
inline constexpr std::string_view log_folder = "Library/Logs";
inline constexpr std::string_view stdout_log_file = "Halvek-agent.log";
inline constexpr std::string_view stderr_log_file = "Halvek-agent-error.log";

// Where the launchctl stand-in (outside macOS) keeps what starts the job again at login: its
// state folder (the loaded jobs, and under "saved" those to load at login) is this folder under
// $XDG_STATE_HOME (default ~/.local/state), or $KAVRO_LAUNCHD_STATE_DIR; its autostart entry,
// which runs "launchctl login", is this file under $XDG_CONFIG_HOME (default ~/.config). The
// agent keeps them, like its definition, from being changed through an operation.
inline constexpr std::string_view launchd_state_folder = "kavro-launchd";
inline constexpr std::string_view launchd_state_variable = "KAVRO_LAUNCHD_STATE_DIR";
inline constexpr std::string_view autostart_entry = "autostart/kavro-launchd.desktop";

// The keys of the definition that the app writes and the stand-in reads.
namespace job_key {
inline constexpr std::string_view label = "Label";
inline constexpr std::string_view program_arguments = "ProgramArguments";
inline constexpr std::string_view run_at_load = "RunAtLoad";
inline constexpr std::string_view keep_alive = "KeepAlive";
inline constexpr std::string_view environment = "EnvironmentVariables";
inline constexpr std::string_view stdout_path = "StandardOutPath";
inline constexpr std::string_view stderr_path = "StandardErrorPath";
}  // namespace job_key

// launchctl's names: the user's domain is "gui/<uid>", a job in it "gui/<uid>/<label>". The
// "print" of a job says these while it runs, "pid = " followed by its process id; the app
// reads them, the stand-in writes them as launchctl does.
inline constexpr std::string_view user_domain_prefix = "gui/";
inline constexpr std::string_view print_running = "state = running";
inline constexpr std::string_view print_pid = "pid = ";

}  // namespace kavro
