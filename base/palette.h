#pragma once

#include <QString>

// The console's twelve colours, for inline style strings and for painting. The application style
// sheet takes them from here too.
namespace Palette {
inline const QString background = QStringLiteral("#0B1210"); // every widget
inline const QString card = QStringLiteral("#111A17");       // cards and card buttons
inline const QString field = QStringLiteral("#0E1815");      // input fields, the header bar
inline const QString border = QStringLiteral("#26332E");     // borders, the header bar's line
inline const QString neutral = QStringLiteral("#E9F1EC");    // main text, neutral KPI figures
inline const QString secondary = QStringLiteral("#93A69D");  // sub-headings, captions, messages
inline const QString faint = QStringLiteral("#6F827A");      // hints, time stamps, an offline dot
inline const QString green = QStringLiteral("#00E58F");      // accent, live figures, generation
inline const QString lime = QStringLiteral("#A8FF60");       // tokens, state of charge
inline const QString onGreen = QStringLiteral("#062012");    // dark text on green
inline const QString amber = QStringLiteral("#FFC24B");      // warnings, load
inline const QString red = QStringLiteral("#FF6B6B");        // errors, critical alerts
} // namespace Palette
