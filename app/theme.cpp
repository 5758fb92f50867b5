/*
 * Builds the application style sheet by replacing $name placeholders in one template with Palette
 * colours. It also registers fallback families for the theme's font when that font is not
 * installed. The style sheet is plain text with ten placeholder kinds, each mapped in one table.
 * Adding a colour to a rule therefore needs both a Palette entry and a table entry here. A
 * placeholder left out of the table would stay in the sheet as literal text.
 */
#include "app/theme.h"

#include "base/palette.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

#include <utility>

QString appStyleSheet()
{
    // One rule a line, starting and ending with a line break; $name stands for Palette::name.
    QString sheet = QStringLiteral(R"(
QWidget { background: $background; color: $neutral; font-family: 'Segoe UI'; font-size: 13px; }
QFrame#card { background: $card; border: 1px solid $border; border-radius: 12px; }
QPushButton#cardbtn { background: $card; border: 1px solid $border; border-radius: 12px; text-align: left; }
QPushButton#cardbtn:hover { border: 1px solid $green; }
QLabel#muted { color: $secondary; }
QLabel#muted2 { color: $faint; }
QLabel#h1 { font-size: 23px; font-weight: 600; }
QLabel#h2 { font-size: 16px; font-weight: 600; }
QLabel#kpiVal { font-size: 22px; font-weight: 600; }
QLineEdit { background: $field; border: 1px solid $border; border-radius: 8px; padding: 10px; color: $neutral; selection-background-color: $green; }
QLineEdit:focus { border: 1px solid $green; }
QPushButton#primary { background: $green; color: $onGreen; border: none; border-radius: 8px; padding: 11px 20px; font-weight: 600; }
QPushButton#primary:hover { background: $lime; }
QPushButton#ghost { background: transparent; color: $neutral; border: 1px solid $border; border-radius: 8px; padding: 8px 16px; }
QPushButton#ghost:hover { border: 1px solid $green; color: $green; }
QPushButton#tab { background: transparent; color: $secondary; border: 1px solid $border; border-radius: 999px; padding: 8px 18px; }
QPushButton#tabActive { background: $green; color: $onGreen; border: none; border-radius: 999px; padding: 9px 19px; font-weight: 600; }
QPushButton#link { background: transparent; color: $secondary; border: none; }
QScrollArea { border: none; background: transparent; }
QScrollBar:vertical { background: transparent; width: 8px; }
QScrollBar::handle:vertical { background: $border; border-radius: 4px; }
)");
    // QString::replace matches plain text with no word boundary, so no name here may be a prefix
    // of another. For example, $green does not occur inside $onGreen, because the match is
    // case-sensitive. Palette::amber and Palette::red are absent because the sheet does not use
    // them.
    const std::pair<QLatin1String, QString> colours[] = {
        {QLatin1String("$background"), Palette::background},
        {QLatin1String("$card"), Palette::card},
        {QLatin1String("$field"), Palette::field},
        {QLatin1String("$border"), Palette::border},
        {QLatin1String("$neutral"), Palette::neutral},
        {QLatin1String("$secondary"), Palette::secondary},
        {QLatin1String("$faint"), Palette::faint},
        {QLatin1String("$green"), Palette::green},
        {QLatin1String("$lime"), Palette::lime},
        {QLatin1String("$onGreen"), Palette::onGreen},
    };
    // Each name is replaced at every occurrence, e.g. every "$border" becomes "#26332E".
    for (const auto &[name, colour] : colours)
        sheet.replace(name, colour);
    return sheet;
}

void installFontFallback()
{
    const QString themeFamily = QStringLiteral("Segoe UI");
    // When the family is installed, no substitution is registered and it is used directly.
    if (QFontDatabase::hasFamily(themeFamily))
        return;
    // Inter (Debian's fonts-inter) shares Segoe UI's open, humanist proportions; the others
    // are the usual sans faces of Linux desktops, in order of preference.
    QFont::insertSubstitutions(
        themeFamily, {QStringLiteral("Inter"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
}
