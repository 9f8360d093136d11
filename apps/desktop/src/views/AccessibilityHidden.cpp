#include "views/AccessibilityHidden.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace AccessibilityHidden {
namespace {

constexpr const char* kProperty = "kavroAccessibilityHidden";

class HiddenInterface : public QAccessibleWidget {
 public:
  explicit HiddenInterface(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.invisible = true;
    state.focusable = false;
    return state;
  }
  QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget && widget->property(kProperty).toBool()) return new HiddenInterface(widget);
  return nullptr;
}

}  // namespace

void hide(QWidget* widget) {
  // Installed once; consulted before Qt's own factories.
  static const bool installed = [] {
    QAccessible::installFactory(factory);
    return true;
  }();
  Q_UNUSED(installed);
  widget->setProperty(kProperty, true);
  // Qt may have made and cached the usual interface already (while the widget was being set
  // up); dropping it lets the next query come to the factory above.
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
      made && made->role() != QAccessible::NoRole) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
}

bool isHidden(const QWidget* widget) { return widget->property(kProperty).toBool(); }

}  // namespace AccessibilityHidden
