/*
 * Holds the app's texts as compile-time tables indexed by enum value. kPairs gives each interface
 * Id an English and a Persian form, and kMessages gives each service MessageId its English
 * pattern. The static_asserts check at build time that each table lists its enum's values in
 * order, one row per value, so a lookup is a plain array index. The public functions choose a form
 * by language: only the exact code in kPersianCode selects Persian and right to left. Each lookup
 * builds a new QString from the UTF-16 literal.
 */
#include "services/Texts.hpp"

#include <array>
#include <iterator>

namespace texts {
namespace {

// One interface text: its Id and its two null-terminated UTF-16 forms, read back with
// QString::fromUtf16.
struct Pair {
  Id id;
  const char16_t* english;
  const char16_t* persian;
};

// One service message: its MessageId and its English pattern, whose %1 placeholders
// UserMessage::english fills.
struct Message {
  MessageId id;
  const char16_t* english;
};

// The pairs, in the order of Id. Persian forms use U+06CC (yeh) and U+06A9 (keheh);
// \u200C is the zero-width non-joiner that keeps a suffix such as "ha" unjoined.
constexpr Pair kPairs[] = {
    {Id::Settings, u"Settings", u"تنظیمات"},
    {Id::Disconnect, u"Disconnect", u"قطع اتصال"},
    {Id::RetryConnection, u"Retry connection", u"تلاش مجدد"},
    {Id::Cancel, u"Cancel", u"انصراف"},
    {Id::Connect, u"Connect", u"اتصال"},
    {Id::ConnectionHint, u"Activate to change the connection.", u"برای تغییر وضعیت اتصال انتخاب کنید."},
    {Id::Connected, u"Connected", u"متصل"},
    {Id::PartiallyConnected, u"Partially connected", u"اتصال ناقص"},
    {Id::AwaitingApproval, u"Awaiting approval", u"در انتظار تأیید"},
    {Id::Connecting, u"Connecting\u2026", u"در حال اتصال\u2026"},
    {Id::Disconnected, u"Disconnected", u"قطع"},
    {Id::Activity, u"Activity", u"فعالیت\u200Cها"},
    {Id::OpenActivity, u"Open activity", u"باز کردن فعالیت\u200Cها"},
    {Id::CloseActivity, u"Close activity", u"بستن فعالیت\u200Cها"},
    {Id::Refresh, u"Refresh", u"به\u200Cروزرسانی"},
    {Id::Close, u"Close", u"بستن"},
    {Id::NoActivityRecorded, u"No activity recorded.", u"هنوز فعالیتی ثبت نشده است."},
    {Id::DarkMode, u"Dark mode", u"حالت تاریک"},
    {Id::Language, u"Language", u"زبان"},
    {Id::DevicePermissions, u"Device permissions", u"دسترسی به دستگاه"},
    {Id::ModeStatusOnly, u"Connection status only", u"فقط وضعیت اتصال"},
    {Id::ModeRestricted, u"Selected folders (read only)", u"فایل\u200Cها و پوشه\u200Cهای انتخابی"},
    {Id::ModeFull, u"Full access", u"دسترسی کامل"},
    {Id::FullAccessNote,
     u"Full access is enabled. ChatGPT commands run without repeated approval windows. You can restrict access here at "
     u"any time.",
     u"دسترسی کامل فعال است. فرمان\u200Cهای ChatGPT بدون پنجره تکراری اجرا می\u200Cشوند. هر زمان بخواهید، از همین صفحه "
     u"به حالت محدود تغییر دهید."},
    {Id::SelectFileOrFolder, u"Select file or folder", u"انتخاب فایل یا پوشه"},
    {Id::PermissionsNote, u"macOS system permissions still apply. The device must be linked to your verified account.",
     u"مجوزهای سیستمی macOS همچنان اعمال می\u200Cشوند. اتصال دستگاه باید با حساب تأیید شده باشد."},
    {Id::ReconnectAccount, u"Reconnect Halvek account / change account", u"تأیید دوباره / تغییر حساب Halvek"},
    {Id::ReconnectNote,
     u"If the device was revoked or you want to change the account, open a fresh browser verification.",
     u"اگر کلید دستگاه لغو شده یا می\u200Cخواهید حساب دیگری را انتخاب کنید، این گزینه اتصال مرورگری تازه باز "
     u"می\u200Cکند."},
    {Id::ManageAccount, u"Manage account & devices", u"مدیریت حساب و دستگاه\u200Cها"},
    {Id::FullDiskAccess, u"macOS Full Disk Access", u"تنظیمات Full Disk Access"},
};

// The services' messages, in the order of MessageId: English only.
constexpr Message kMessages[] = {
    {MessageId::ApproveInBrowser, u"Approve the connection in your browser."},
    {MessageId::DeviceApproved, u"Device approved. Establishing secure connection\u2026"},
    {MessageId::ApprovalExpired, u"Approval expired. Press Connect to try again."},
    {MessageId::AgentCouldNotStart, u"Device approved, but the Agent could not start: %1"},
    {MessageId::ResponseUnreadable, u"The response from Kavro could not be read: %1."},
    {MessageId::ExpectedJsonObject, u"expected a JSON object"},
    {MessageId::MissingMember, u"missing member \"%1\""},
    {MessageId::MemberNotString, u"member \"%1\" is not a string"},
    {MessageId::MemberNotInteger, u"member \"%1\" is not an integer"},
    {MessageId::MemberNotBoolean, u"member \"%1\" is not a boolean"},
    {MessageId::VerificationUnavailable, u"Kavro device verification is unavailable. Please try again."},
    {MessageId::UnexpectedResponse, u"Unexpected response from Kavro. Please retry."},
    {MessageId::BrowserDidNotOpen, u"Could not open your browser. Check your default browser."},
    {MessageId::ExistingDeviceUnverified, u"Could not verify the existing device."},
    {MessageId::ServerRefusedDevice, u"Kavro server could not verify this device (HTTP %1)."},
    {MessageId::AgentMissing, u"The Halvek Agent executable is missing from this app. Reinstall Halvek."},
    {MessageId::JobInvalid, u"The Halvek LaunchAgent configuration is invalid."},
    {MessageId::JobNotSerialized, u"The job definition could not be serialized."},
    {MessageId::JobNotPropertyList, u"The data couldn't be read because it isn't a valid property list: %1"},
    {MessageId::UnableToUpdate, u"Unable to update connection."},
    {MessageId::UnsupportedOrigin,
     u"Unsupported Kavro service origin \"%1\": use https://host, or http://127.0.0.1:PORT or "
     u"http://localhost:PORT for a local service."},
};

// True when the row at each position i carries the id whose underlying value is i; evaluated at
// compile time by the static_asserts below.
template <typename Row, std::size_t N>
constexpr bool inIdOrder(const Row (&rows)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].id) != i) return false;
  }
  return true;
}
// If a row is missing, duplicated or out of place, ids stop matching positions and the build fails
// here instead of a lookup returning another text.
static_assert(inIdOrder(kPairs), "every Id has exactly one pair, in declaration order");
// inIdOrder cannot see a missing last row, because every present row still matches its position;
// comparing the size with kIdCount catches that case.
static_assert(std::size(kPairs) == static_cast<std::size_t>(kIdCount));
static_assert(inIdOrder(kMessages), "every MessageId has exactly one text, in declaration order");
static_assert(std::size(kMessages) == static_cast<std::size_t>(kMessageIdCount));

// No bounds check: the asserts above guarantee one row for each declared Id, so every enumerator
// lands inside the table.
const Pair& pairFor(Id id) { return kPairs[static_cast<std::size_t>(id)]; }

}  // namespace

bool isPersian(QStringView language) { return language == QStringView(kPersianCode); }

// Only the language decides; an unknown code such as "de" gets left to right, like English.
Qt::LayoutDirection direction(QStringView language) { return isPersian(language) ? Qt::RightToLeft : Qt::LeftToRight; }

// Example: text(Id::Settings, u"fa") returns the Persian form, while u"en", u"fa-IR" or an empty
// language return "Settings".
QString text(Id id, QStringView language) { return isPersian(language) ? persian(id) : english(id); }

QString english(Id id) { return QString::fromUtf16(pairFor(id).english); }

QString persian(Id id) { return QString::fromUtf16(pairFor(id).persian); }

// Indexed directly like pairFor; the pattern comes back with its placeholders unfilled.
QString message(MessageId id) { return QString::fromUtf16(kMessages[static_cast<std::size_t>(id)].english); }

}  // namespace texts
