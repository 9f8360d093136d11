#include "services/Texts.hpp"

#include <array>
#include <iterator>

namespace texts {
namespace {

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
    {Id::ApproveInBrowser, u"Approve the connection in your browser.", u"اتصال را در مرورگر خود تأیید کنید."},
    {Id::DeviceApproved, u"Device approved. Establishing secure connection\u2026",
     u"دستگاه تأیید شد. در حال برقراری اتصال امن\u2026"},
    {Id::ApprovalExpired, u"Approval expired. Press Connect to try again.",
     u"مهلت تأیید تمام شد. برای تلاش دوباره، اتصال را بزنید."},
    {Id::AgentCouldNotStart, u"Device approved, but the Agent could not start: %1",
     u"دستگاه تأیید شد، اما عامل Halvek اجرا نشد: %1"},
    {Id::ResponseUnreadable, u"The response from Kavro could not be read: %1.", u"پاسخ Kavro خوانده نشد: %1."},
    {Id::ExpectedJsonObject, u"expected a JSON object", u"قالب پاسخ درست نیست"},
    {Id::MissingMember, u"missing member \"%1\"", u"عضو \"%1\" در آن نیست"},
    {Id::MemberNotString, u"member \"%1\" is not a string", u"عضو \"%1\" متن نیست"},
    {Id::MemberNotInteger, u"member \"%1\" is not an integer", u"عضو \"%1\" عدد صحیح نیست"},
    {Id::MemberNotBoolean, u"member \"%1\" is not a boolean", u"عضو \"%1\" درست یا نادرست نیست"},
    {Id::VerificationUnavailable, u"Kavro device verification is unavailable. Please try again.",
     u"تأیید دستگاه در Kavro در دسترس نیست. لطفاً دوباره تلاش کنید."},
    {Id::UnexpectedResponse, u"Unexpected response from Kavro. Please retry.",
     u"پاسخ غیرمنتظره از Kavro. لطفاً دوباره تلاش کنید."},
    {Id::BrowserDidNotOpen, u"Could not open your browser. Check your default browser.",
     u"مرورگر باز نشد. مرورگر پیش\u200Cفرض خود را بررسی کنید."},
    {Id::ExistingDeviceUnverified, u"Could not verify the existing device.", u"تأیید دستگاه کنونی ممکن نشد."},
    {Id::ServerRefusedDevice, u"Kavro server could not verify this device (HTTP %1).",
     u"سرور Kavro نتوانست این دستگاه را تأیید کند (کد %1)."},
    {Id::AgentMissing, u"The Halvek Agent executable is missing from this app. Reinstall Halvek.",
     u"برنامه اجرایی عامل Halvek در این برنامه نیست. Halvek را دوباره نصب کنید."},
    {Id::JobInvalid, u"The Halvek LaunchAgent configuration is invalid.", u"پیکربندی اجرای خودکار Halvek نامعتبر است."},
    {Id::JobNotSerialized, u"The job definition could not be serialized.", u"تعریف کار عامل ساخته نشد."},
    {Id::JobNotPropertyList, u"The data couldn't be read because it isn't a valid property list: %1",
     u"داده\u200Cها خوانده نشد، چون فهرست ویژگی معتبری نیست: %1"},
    {Id::UnableToUpdate, u"Unable to update connection.", u"به\u200Cروزرسانی اتصال ممکن نشد."},
    {Id::UnsupportedOrigin,
     u"Unsupported Kavro service origin \"%1\": use https://host, or http://127.0.0.1:PORT or "
     u"http://localhost:PORT for a local service.",
     u"نشانی سرویس Kavro پشتیبانی نمی\u200Cشود: \"%1\". نشانی https://host را به کار ببرید، یا برای سرویس محلی "
     u"http://127.0.0.1:PORT یا http://localhost:PORT را."},
};

constexpr bool pairsInIdOrder() {
  for (std::size_t i = 0; i < std::size(kPairs); ++i) {
    if (static_cast<std::size_t>(kPairs[i].id) != i) return false;
  }
  return true;
}
static_assert(pairsInIdOrder(), "every Id has exactly one pair, in declaration order");
static_assert(std::size(kPairs) == static_cast<std::size_t>(kIdCount));

const Pair& pairFor(Id id) { return kPairs[static_cast<std::size_t>(id)]; }

}  // namespace

bool isPersian(QStringView language) { return language == QStringView(kPersianCode); }

Qt::LayoutDirection direction(QStringView language) { return isPersian(language) ? Qt::RightToLeft : Qt::LeftToRight; }

QString text(Id id, QStringView language) { return isPersian(language) ? persian(id) : english(id); }

QString english(Id id) { return QString::fromUtf16(pairFor(id).english); }

QString persian(Id id) { return QString::fromUtf16(pairFor(id).persian); }

}  // namespace texts
