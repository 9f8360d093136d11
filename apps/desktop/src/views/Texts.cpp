/*
 * Holds the English and Persian forms of every interface text in one table indexed by Id.
 * Compile-time checks tie the table's row order to the enum, so a lookup is a direct array index
 * with no search. The language string picks the form: only the Persian code selects Persian, and
 * any other value gives English. direction() applies the same test to choose the layout direction.
 */
#include "views/Texts.hpp"

#include <array>
#include <iterator>

namespace texts {
namespace {

// One row: the Id it belongs to, followed by its two null-terminated UTF-16 literals.
struct Pair {
  Id id;
  const char16_t* english;
  const char16_t* persian;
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

// constexpr so that it runs inside the static_assert below; it checks that each row's id equals
// its position in the table.
constexpr bool pairsInIdOrder() {
  for (std::size_t i = 0; i < std::size(kPairs); ++i) {
    if (static_cast<std::size_t>(kPairs[i].id) != i) return false;
  }
  return true;
}
// Fails the build when a row is missing, duplicated or out of place, because any of these shifts
// some row's index away from its id.
static_assert(pairsInIdOrder(), "every Id has exactly one pair, in declaration order");
// Ties the row count to the last Id. With the 30 rows shown, FullDiskAccess must have the value
// 29.
static_assert(std::size(kPairs) == static_cast<std::size_t>(Id::FullDiskAccess) + 1);

// Plain indexing with no search; it is correct only because the two asserts above hold.
const Pair& pairFor(Id id) { return kPairs[static_cast<std::size_t>(id)]; }

}  // namespace

// Exact, case-sensitive comparison with kPersianCode; any other value counts as English.
bool isPersian(QStringView language) { return language == QStringView(kPersianCode); }

// Uses the same test as text(), so Persian text is always laid out right to left.
Qt::LayoutDirection direction(QStringView language) { return isPersian(language) ? Qt::RightToLeft : Qt::LeftToRight; }

QString text(Id id, QStringView language) { return isPersian(language) ? persian(id) : english(id); }

// Builds a new QString from the static literal on each call.
QString english(Id id) { return QString::fromUtf16(pairFor(id).english); }

QString persian(Id id) { return QString::fromUtf16(pairFor(id).persian); }

}  // namespace texts
