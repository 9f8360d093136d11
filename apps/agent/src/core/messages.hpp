/*
 * Holds each reply text as an inline constexpr Message, so every translation unit shares one
 * definition of it. Operations return these instead of writing text of their own. Each text is
 * compared word for word on the other side, so changing a text changes the contract.
 */
#pragma once

#include <kavro/channels.hpp>

#include "core/outcome.hpp"

// The operation messages of the wire contract, word for word.
namespace operations::messages {

// The session: a request that arrives while another is being handled.
inline constexpr Message busy{kavro::busy_text};

// Dispatch
inline constexpr Message invalid_request_id{"invalid request id"};
inline constexpr Message home_unavailable{"home unavailable"};
inline constexpr Message unknown_operation{"unknown operation"};
// The two full-access texts differ in wording; one names Kavro and the other does not, so they are
// not interchangeable.
inline constexpr Message shell_requires_full_access{"shell requires Full Access in local Kavro settings"};
inline constexpr Message modifications_require_full_access{"file modifications require Full Access in local settings"};
inline constexpr Message operation_failed{"operation failed"};

// Arguments and the path guard
inline constexpr Message missing_string_argument{"missing string argument"};
// A single text covers both a bad length and bad characters, so the reply does not tell which of
// the two failed.
inline constexpr Message invalid_argument{"invalid argument length or characters"};
inline constexpr Message invalid_path{"invalid path"};
inline constexpr Message traversal_denied{"parent-directory traversal denied"};
inline constexpr Message access_disabled{"access disabled in local Kavro settings"};
// The same text answers for every protected place, whichever kind of place was reached.
inline constexpr Message protected_folder{"Kavro credentials and OS secret folders are protected"};
inline constexpr Message outside_selection{"path outside selected files and folders"};

// Reading and listing
inline constexpr Message file_missing_or_denied{"file does not exist or access denied"};
inline constexpr Message not_regular_file{"not a regular file"};
// The 64 KiB in these texts is wording only; nothing in this file ties it to a limit in code, so
// the wording must change by hand wherever that limit changes.
inline constexpr Message file_exceeds_text_limit{"file exceeds 64 KiB text limit"};
inline constexpr Message cannot_open_file{"cannot open file"};
inline constexpr Message cannot_read_file{"cannot read file"};
inline constexpr Message file_too_large{"file too large"};
inline constexpr Message only_utf8{"only UTF-8 text is supported"};
inline constexpr Message could_not_open_directory{"could not open directory"};
inline constexpr Message could_not_read_directory{"could not read directory"};
inline constexpr Message metadata_unavailable{"metadata unavailable"};
inline constexpr Message path_not_accessible{"path not accessible"};

// Writing and editing
inline constexpr Message content_exceeds_limit{"content exceeds 64 KiB"};
// Both missing_parent_directory and parent_directory_missing exist with different wording; each
// one's exact text is part of the contract, so one cannot stand in for the other.
inline constexpr Message missing_parent_directory{"missing parent directory"};
inline constexpr Message parent_directory_missing{"parent directory missing"};
inline constexpr Message target_not_regular_file{"target must be a regular file"};
inline constexpr Message temporary_path_occupied{"temporary path occupied"};
inline constexpr Message cannot_create_temporary{"cannot create temporary file"};
inline constexpr Message cannot_write_file{"cannot write file"};
inline constexpr Message cannot_sync_file{"cannot sync file"};
inline constexpr Message cannot_rename_temporary{"cannot rename temporary file"};
inline constexpr Message find_text_empty{"find text cannot be empty"};
inline constexpr Message cannot_read_utf8_file{"cannot read UTF-8 file"};
inline constexpr Message file_exceeds_limit{"file exceeds 64 KiB"};
// The words "exactly one" cover both no match and several matches, so the reply does not say which
// happened.
inline constexpr Message edit_needs_one_match{"edit requires exactly one matching span"};
inline constexpr Message could_not_create_directory{"could not create directory"};
inline constexpr Message cannot_inspect_path{"cannot inspect path"};
inline constexpr Message directory_must_be_empty{"directory must be empty"};
inline constexpr Message cannot_delete_file{"cannot delete file"};
inline constexpr Message destination_exists{"destination already exists"};
inline constexpr Message could_not_move_path{"could not move path"};

// Name search
inline constexpr Message invalid_search_query{"invalid search query"};

// Shell
inline constexpr Message empty_command{"empty command"};
inline constexpr Message working_directory_missing{"working directory does not exist"};
inline constexpr Message could_not_spawn_shell{"could not spawn shell"};
// The 20 seconds, like the 64 KiB below, is part of the text alone.
inline constexpr Message command_timed_out{"command timed out after 20 seconds"};
inline constexpr Message could_not_collect_output{"could not collect output"};
inline constexpr Message command_output_exceeded{"command output exceeded 64 KiB"};
inline constexpr Message command_wait_failed{"command wait failed"};

// The demonstration folder ~/Kavro-Test. It also answers `invalid_request_id`,
// `home_unavailable`, `metadata_unavailable`, `file_too_large` and `only_utf8`.
inline constexpr Message demo_policy_missing{"device policy missing"};
inline constexpr Message demo_access_disabled{"device access is disabled in Kavro settings"};
inline constexpr Message demo_invalid_relative_path{"invalid relative path"};
inline constexpr Message demo_folder_missing{"test folder missing"};
inline constexpr Message demo_folder_unavailable{"test folder unavailable"};
// Links are refused by name in the demonstration folder, while the general guard judges where a
// link really leads.
inline constexpr Message demo_symlinks_not_allowed{"symlinks are not allowed"};
inline constexpr Message demo_path_not_found{"path not found"};
inline constexpr Message demo_outside_folder{"outside test folder"};
inline constexpr Message demo_not_allowed{"path not allowed by device access settings"};
inline constexpr Message demo_not_directory{"not a directory"};
inline constexpr Message demo_directory_unreadable{"directory unreadable"};
inline constexpr Message demo_file_unreadable{"file unreadable"};
inline constexpr Message demo_not_small_text_file{"not a small text file"};

}  // namespace operations::messages
