#pragma once

class QWidget;

// Decoration that assistive technology should pass over (the orb, the power symbol inside the
// main button, the header's mark): reported as invisible, with no name and no role. The control
// around it keeps its own accessible name.
namespace AccessibilityHidden {

void hide(QWidget* widget);
bool isHidden(const QWidget* widget);

}  // namespace AccessibilityHidden
