#pragma once

#include <QString>
#include <QStringView>
#include <Qt>

// Every text the app supplies, in one place. The interface's own texts (Id) come in English
// and Persian, chosen by one rule: the language "fa" (exactly) means Persian and right to left;
// anything else means English and left to right. The services' messages (MessageId, carried
// as UserMessage) are English only: they are shown as the services say them, whatever the
// language; "%1" marks where a message takes a value.
namespace texts {

enum class Id {
  // Main window
  Settings,         // settings button label; settings panel title
  Disconnect,       // main button label when connected
  RetryConnection,  // main button label when partially connected
  Cancel,           // main button label while awaiting approval
  Connect,          // main button label otherwise
  ConnectionHint,   // main button accessible description
  Connected,        // status titles
  PartiallyConnected,
  AwaitingApproval,
  Connecting,
  Disconnected,
  Activity,      // activity handle text; drawer title
  OpenActivity,  // activity handle label
  // Activity drawer
  CloseActivity,  // grab handle label
  Refresh,
  Close,
  NoActivityRecorded,
  // Settings panel
  DarkMode,
  Language,
  DevicePermissions,
  ModeStatusOnly,
  ModeRestricted,
  ModeFull,
  FullAccessNote,
  SelectFileOrFolder,
  PermissionsNote,
  ReconnectAccount,
  ReconnectNote,
  ManageAccount,
  FullDiskAccess,
};

// How many ids there are: they run from 0 to kIdCount - 1.
inline constexpr int kIdCount = static_cast<int>(Id::FullDiskAccess) + 1;

// The services' messages: English only, shown as the services say them in every language.
enum class MessageId {
  // Pairing (DevicePairing)
  ApproveInBrowser,
  DeviceApproved,
  ApprovalExpired,
  AgentCouldNotStart,  // %1: why
  ResponseUnreadable,  // %1: what was wrong with it
  ExpectedJsonObject,
  MissingMember,             // %1: member name
  MemberNotString,           // %1: member name
  MemberNotInteger,          // %1: member name
  MemberNotBoolean,          // %1: member name
  VerificationUnavailable,   // KavroPair code 1
  UnexpectedResponse,        // KavroPair code 2
  BrowserDidNotOpen,         // KavroPair code 3
  ExistingDeviceUnverified,  // KavroPair code 4
  ServerRefusedDevice,       // KavroPair, any other code; %1: HTTP status
  // The agent's installation and job (AgentControl, LaunchctlRunner, ServiceOrigin)
  AgentMissing,
  JobInvalid,
  JobNotSerialized,
  JobNotPropertyList,  // %1: file
  UnableToUpdate,
  UnsupportedOrigin,  // %1: the configured value
};

inline constexpr int kMessageIdCount = static_cast<int>(MessageId::UnsupportedOrigin) + 1;

// Texts that are the same in both languages.
inline constexpr char16_t kAppName[] = u"Halvek";
inline constexpr char16_t kPersianOption[] = u"\u0641\u0627\u0631\u0633\u06CC";  // فارسی
inline constexpr char16_t kEnglishOption[] = u"English";
inline constexpr char16_t kCursorMark[] = u"\u258C";  // left half block

// The stored values the language picker writes.
inline constexpr char16_t kPersianCode[] = u"fa";
inline constexpr char16_t kEnglishCode[] = u"en";

// True only for exactly "fa": not "Fa", "fa-IR" or "".
bool isPersian(QStringView language);

// Right to left for Persian, left to right otherwise. Areas fixed to left to right
// (the header row, the activity drawer) do not ask.
Qt::LayoutDirection direction(QStringView language);

// The form of `id` that `language` selects.
QString text(Id id, QStringView language);

QString english(Id id);
QString persian(Id id);

// A service's message as the service says it (English); the same in every language.
QString message(MessageId id);

}  // namespace texts
