/*
 * Builds the activity drawer, a fixed-height terminal-styled panel with a grab handle, a title row
 * with refresh and close buttons, and a scrolling label for the log. The log is read from the
 * loadActivity callback only when refresh runs, and reaches the label through setText. setText and
 * setLanguage ignore unchanged values; otherwise they re-render through showText, and setLanguage
 * also renames the controls. The drawer never closes itself: the close button and a drag on the
 * handle that m_gesture accepts both emit closeRequested for the owner to act on.
 */
#include "views/ActivityDrawer.hpp"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "services/Texts.hpp"
#include "views/Brand.hpp"
#include "views/Symbols.hpp"

namespace {

// The drawer looks like a small terminal in both appearances.
const QColor kBackground = QColor::fromRgbF(0.025f, 0.039f, 0.034f);
// Colour of the log lines; the notice for an empty log uses a dimmer white instead.
const QColor kLogText = QColor::fromRgbF(0.76f, 0.95f, 0.84f);
// Radius of the two top corners; paintEvent draws each arc in a box twice this size.
constexpr int kCornerRadius = 24;

// Plain white at an opacity from 0 to 1, used for the drawer's greys over its dark background.
QColor white(qreal opacity) {
  QColor c(Qt::white);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

// Writes a colour for Qt style sheets with two decimals of alpha: white(0.68) becomes
// rgba(255,255,255,0.68).
QString cssColor(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 2);
}

// The platform's fixed-pitch font stands in for the monospaced system design.
QFont monospace(int pixels, QFont::Weight weight) {
  // Pixel rather than point sizes keep the log's size independent of the screen's resolution
  // setting.
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

// A flat 24 by 24 button showing a symbol glyph; it takes focus from Tab only, so a click does not
// move focus to it.
QToolButton* symbolButton(const char* symbol, const char* objectName, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(objectName));
  button->setText(Symbols::glyph(QString::fromLatin1(symbol)));
  button->setFont(Symbols::font(17, QFont::Medium));
  button->setAutoRaise(true);
  button->setFixedSize(24, 24);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::TabFocus);
  button->setStyleSheet(
      QStringLiteral("QToolButton { border: none; background: transparent; color: %1; }").arg(cssColor(white(0.68))));
  return button;
}

// The capsule at the top of the drawer; the whole padded area around it takes the gestures.
class GrabHandle : public QWidget {
 public:
  // The handle is 43 wide and 11 + 5 + 10 = 26 tall; only the 5-pixel capsule is painted, but all
  // 26 pixels receive presses.
  static constexpr int kCapsuleWidth = 43;
  static constexpr int kCapsuleHeight = 5;
  static constexpr int kPaddingAbove = 11;
  static constexpr int kPaddingBelow = 10;

  explicit GrabHandle(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("activityGrabHandle"));
    setFixedSize(kCapsuleWidth, kPaddingAbove + kCapsuleHeight + kPaddingBelow);
    setCursor(Qt::OpenHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(white(0.32));
    const QRectF capsule(0, kPaddingAbove, kCapsuleWidth, kCapsuleHeight);
    // A radius of half the height turns both ends into full semicircles.
    p.drawRoundedRect(capsule, kCapsuleHeight / 2.0, kCapsuleHeight / 2.0);
  }
};

}  // namespace

ActivityDrawer::ActivityDrawer(std::function<QString()> loadActivity, QWidget* parent)
    : QWidget(parent), m_loadActivity(std::move(loadActivity)) {
  setObjectName(QStringLiteral("activityDrawer"));
  setFixedHeight(kHeight);
  // Log lines start at the left edge whatever the language.
  setLayoutDirection(Qt::LeftToRight);
  // The drawer's shape and colour come from paintEvent alone.
  setAttribute(Qt::WA_StyledBackground, false);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  m_handle = new GrabHandle(this);
  // The drawer reads the handle's mouse events itself, in eventFilter, so GrabHandle needs no
  // mouse handlers.
  m_handle->installEventFilter(this);
  column->addWidget(m_handle, 0, Qt::AlignHCenter);

  auto* titleRow = new QHBoxLayout;
  titleRow->setContentsMargins(22, 0, 22, 13);
  titleRow->setSpacing(10);
  auto* terminal = new QLabel(Symbols::glyph(u"terminal"), this);
  terminal->setObjectName(QStringLiteral("activityTerminalSymbol"));
  terminal->setFont(Symbols::font(15, QFont::Medium));
  terminal->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(Brand::green())));
  m_title = new QLabel(this);
  m_title->setObjectName(QStringLiteral("activityTitle"));
  m_title->setFont(monospace(12, QFont::DemiBold));
  m_title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(white(0.88))));
  m_refresh = symbolButton("arrow.clockwise", "activityRefreshButton", this);
  m_close = symbolButton("chevron.down", "activityCloseButton", this);
  titleRow->addWidget(terminal);
  titleRow->addWidget(m_title);
  titleRow->addStretch(1);
  titleRow->addWidget(m_refresh);
  titleRow->addWidget(m_close);
  column->addLayout(titleRow);

  auto* separator = new QWidget(this);
  separator->setObjectName(QStringLiteral("activitySeparator"));
  separator->setFixedHeight(1);
  separator->setAttribute(Qt::WA_StyledBackground, true);
  separator->setStyleSheet(QStringLiteral("background: %1;").arg(cssColor(white(0.1))));
  column->addWidget(separator);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("activityScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The scroll area and the widgets inside it stay transparent so the drawer's painted background
  // shows through.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("activityContent"));
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(20, 16, 20, 16);
  stack->setSpacing(7);
  m_textLabel = new QLabel(content);
  m_textLabel->setObjectName(QStringLiteral("activityText"));
  m_textLabel->setFont(monospace(11, QFont::Medium));
  m_textLabel->setWordWrap(true);
  m_textLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Rich text because showText wraps the log in a styled div; the log itself is escaped there, so
  // its content never becomes markup.
  m_textLabel->setTextFormat(Qt::RichText);
  m_cursor = new QLabel(QString::fromUtf16(texts::kCursorMark), content);
  m_cursor->setObjectName(QStringLiteral("activityCursor"));
  m_cursor->setFont(monospace(11, QFont::Medium));
  m_cursor->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(Brand::green())));
  stack->addWidget(m_textLabel);
  stack->addWidget(m_cursor);
  // The stretch keeps the text and the cursor at the top when the log is short.
  stack->addStretch(1);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);

  connect(m_refresh, &QToolButton::clicked, this, &ActivityDrawer::refresh);
  // The close button forwards straight to the signal; nothing is hidden here.
  connect(m_close, &QToolButton::clicked, this, &ActivityDrawer::closeRequested);

  // Both run once here because setText and setLanguage return early on unchanged values and would
  // otherwise leave the labels unfilled.
  retranslate();
  showText();
}

void ActivityDrawer::setText(const QString& text) {
  // An unchanged log costs no re-render.
  if (text == m_text) return;
  m_text = text;
  showText();
}

void ActivityDrawer::setLanguage(const QString& language) {
  if (language == m_language) return;
  m_language = language;
  retranslate();
  // The empty-log notice is language dependent, so the text is shown again too.
  showText();
}

QString ActivityDrawer::shownText() const {
  // An empty log shows the notice in the current language instead of a blank area.
  return m_text.isEmpty() ? texts::text(texts::Id::NoActivityRecorded, m_language) : m_text;
}

void ActivityDrawer::refresh() {
  // Without a loader, refresh does nothing; the loader runs synchronously on the calling thread.
  if (m_loadActivity) setText(m_loadActivity());
}

void ActivityDrawer::retranslate() {
  m_title->setText(texts::text(texts::Id::Activity, m_language));
  m_handle->setAccessibleName(texts::text(texts::Id::CloseActivity, m_language));
  // Each tooltip repeats the accessible name so both change together with the language.
  m_handle->setToolTip(m_handle->accessibleName());
  m_refresh->setAccessibleName(texts::text(texts::Id::Refresh, m_language));
  m_refresh->setToolTip(m_refresh->accessibleName());
  m_close->setAccessibleName(texts::text(texts::Id::Close, m_language));
  m_close->setToolTip(m_close->accessibleName());
}

void ActivityDrawer::showText() {
  const bool empty = m_text.isEmpty();
  // The log keeps its own line breaks and gets three points between lines; the notice
  // for an empty log is dimmer and cannot be selected.
  const QColor colour = empty ? white(0.52) : kLogText;
  // Both values go in through one multi-argument arg(), so a "%2" inside the log text is left as
  // it is.
  m_textLabel->setText(QStringLiteral("<div style=\"white-space: pre-wrap; color: %1; "
                                      "-qt-line-height-type: line-distance; line-height: 3px;\">%2</div>")
                           .arg(cssColor(colour), shownText().toHtmlEscaped()));
  // Only a real log can be selected; the notice ignores mouse and keyboard.
  m_textLabel->setTextInteractionFlags(empty ? Qt::NoTextInteraction
                                             : Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void ActivityDrawer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Rounded top corners, square bottom ones.
  QPainterPath shape;
  const QRectF r = rect();
  // The outline runs from the bottom-left corner up the left side, through a quarter arc into the
  // top edge, across, through a second arc down the right side, then down and closed along the
  // bottom.
  shape.moveTo(r.left(), r.bottom() + 1);
  shape.lineTo(r.left(), r.top() + kCornerRadius);
  shape.arcTo(QRectF(r.left(), r.top(), 2 * kCornerRadius, 2 * kCornerRadius), 180, -90);
  shape.lineTo(r.right() + 1 - kCornerRadius, r.top());
  shape.arcTo(QRectF(r.right() + 1 - 2 * kCornerRadius, r.top(), 2 * kCornerRadius, 2 * kCornerRadius), 90, -90);
  shape.lineTo(r.right() + 1, r.bottom() + 1);
  shape.closeSubpath();
  p.fillPath(shape, kBackground);
}

bool ActivityDrawer::eventFilter(QObject* watched, QEvent* event) {
  // Events for any other object get the default handling.
  if (watched != m_handle) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Presses of other buttons fall through to the default handling.
      if (mouse->button() != Qt::LeftButton) break;
      m_gesture.press(mouse->globalPosition());
      // Returning true consumes the event, so the handle itself never sees it.
      return true;
    }
    // Every move goes to m_gesture, whatever the buttons; the gesture decides whether it counts.
    case QEvent::MouseMove:
      m_gesture.move(static_cast<QMouseEvent*>(event)->globalPosition());
      return true;
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // A release with no active gesture, or of another button, falls through to the default
      // handling.
      if (mouse->button() != Qt::LeftButton || !m_gesture.active()) break;
      // The drawer asks to close only when the release reports the kCloseDragDistance reached; a
      // shorter drag is still consumed.
      if (m_gesture.release(mouse->globalPosition(), kCloseDragDistance)) emit closeRequested();
      return true;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}
