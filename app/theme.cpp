#include "app/theme.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

QString appStyleSheet()
{
    // One rule a line, starting and ending with a line break.
    return QStringLiteral(R"(
QWidget { background: #0B1210; color: #E9F1EC; font-family: 'Segoe UI'; font-size: 13px; }
QFrame#card { background: #111A17; border: 1px solid #26332E; border-radius: 12px; }
QPushButton#cardbtn { background: #111A17; border: 1px solid #26332E; border-radius: 12px; text-align: left; }
QPushButton#cardbtn:hover { border: 1px solid #00E58F; }
QLabel#muted { color: #93A69D; }
QLabel#muted2 { color: #6F827A; }
QLabel#h1 { font-size: 23px; font-weight: 600; }
QLabel#h2 { font-size: 16px; font-weight: 600; }
QLabel#kpiVal { font-size: 22px; font-weight: 600; }
QLineEdit { background: #0E1815; border: 1px solid #26332E; border-radius: 8px; padding: 10px; color: #E9F1EC; selection-background-color: #00E58F; }
QLineEdit:focus { border: 1px solid #00E58F; }
QPushButton#primary { background: #00E58F; color: #062012; border: none; border-radius: 8px; padding: 11px 20px; font-weight: 600; }
QPushButton#primary:hover { background: #A8FF60; }
QPushButton#ghost { background: transparent; color: #E9F1EC; border: 1px solid #26332E; border-radius: 8px; padding: 8px 16px; }
QPushButton#ghost:hover { border: 1px solid #00E58F; color: #00E58F; }
QPushButton#tab { background: transparent; color: #93A69D; border: 1px solid #26332E; border-radius: 999px; padding: 8px 18px; }
QPushButton#tabActive { background: #00E58F; color: #062012; border: none; border-radius: 999px; padding: 9px 19px; font-weight: 600; }
QPushButton#link { background: transparent; color: #93A69D; border: none; }
QScrollArea { border: none; background: transparent; }
QScrollBar:vertical { background: transparent; width: 8px; }
QScrollBar::handle:vertical { background: #26332E; border-radius: 4px; }
)");
}

void installFontFallback()
{
    const QString themeFamily = QStringLiteral("Segoe UI");
    if (QFontDatabase::hasFamily(themeFamily))
        return;
    // Inter (Debian's fonts-inter) shares Segoe UI's open, humanist proportions; the others
    // are the usual sans faces of Linux desktops, in order of preference.
    QFont::insertSubstitutions(
        themeFamily, {QStringLiteral("Inter"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
}
