/*
 * Checks the application theme, first as style sheet text and then through real widgets.
 * initTestCase installs the font fallback and the sheet once for all tests. Each widget then sits
 * in a Host window, so the application sheet polishes and draws it. The tests ask the style for
 * the line edit's content rectangle, sample the grabbed widget at its left border and just inside
 * it, count text-coloured pixels, and compare requested and resolved font sizes and colours. The
 * last test checks that the sheet's font family, when it is not installed, resolves to an
 * installed fallback.
 */
#include "app/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

using MakeWidget = std::function<QWidget *()>;
Q_DECLARE_METATYPE(MakeWidget)

namespace {

// The interaction the widget is put into before its pixels are sampled.
enum class State { Normal, Hovered, Focused };

// Exposes the option the line edit paints with, to ask the style where its text goes.
class InspectableLineEdit : public QLineEdit
{
  public:
    using QLineEdit::initStyleOption;
};

// A top-level window holding `widget`, so that the application style sheet polishes and draws it.
struct Host
{
    // The window owns the widget through its layout, so destroying the Host also frees the widget.
    QWidget window;
    // Not owning: the layout reparents the widget into window.
    QWidget *widget;

    explicit Host(QWidget *w)
        : widget(w)
    {
        auto *layout = new QVBoxLayout(&window);
        // The margins keep the widget away from the window's edges, so the rectangle cut from the
        // grab holds only the widget.
        layout->setContentsMargins(20, 20, 20, 20);
        layout->addWidget(widget);
        window.resize(300, 120);
    }

    bool show()
    {
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }

    // The window as drawn, cut to the widget's rectangle.
    QImage widgetImage()
    {
        const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // geometry() is relative to the widget's parent, here the window itself, so it maps
        // straight onto the grabbed image.
        return image.copy(widget->geometry());
    }
};

// Counts pixels exactly equal to color, with area's edges inclusive. Anti-aliased glyph edges will
// not match, so callers ask for only a few.
int countPixels(const QImage &image, const QRect &area, const QColor &color)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += image.pixelColor(x, y) == color;
    return count;
}

} // namespace

class ThemeTest : public QObject
{
    Q_OBJECT
  private Q_SLOTS:
    void initTestCase();
    void styleSheetText();
    void lineEditHasInnerSpace();
    void widgetLooks_data();
    void widgetLooks();
    void labelKeepsSheetFontSize_data();
    void labelKeepsSheetFontSize();
    void themeFontFallsBackToInstalledFamily();
};

void ThemeTest::initTestCase()
{
    // Both calls run once before every test, and every later Host window is styled by this
    // application-wide sheet.
    installFontFallback();
    qApp->setStyleSheet(appStyleSheet());
}

void ThemeTest::styleSheetText()
{
    const QStringList expectedRules = {
        "QWidget { background: #0B1210; color: #E9F1EC; font-family: 'Segoe UI'; font-size: 13px; }",
        "QFrame#card { background: #111A17; border: 1px solid #26332E; border-radius: 12px; }",
        "QPushButton#cardbtn { background: #111A17; border: 1px solid #26332E; border-radius: 12px; "
        "text-align: left; }",
        "QPushButton#cardbtn:hover { border: 1px solid #00E58F; }",
        "QLabel#muted { color: #93A69D; }",
        "QLabel#muted2 { color: #6F827A; }",
        "QLabel#h1 { font-size: 23px; font-weight: 600; }",
        "QLabel#h2 { font-size: 16px; font-weight: 600; }",
        "QLabel#kpiVal { font-size: 22px; font-weight: 600; }",
        "QLineEdit { background: #0E1815; border: 1px solid #26332E; border-radius: 8px; padding: 10px; "
        "color: #E9F1EC; selection-background-color: #00E58F; }",
        "QLineEdit:focus { border: 1px solid #00E58F; }",
        "QPushButton#primary { background: #00E58F; color: #062012; border: none; border-radius: 8px; "
        "padding: 11px 20px; font-weight: 600; }",
        "QPushButton#primary:hover { background: #A8FF60; }",
        "QPushButton#ghost { background: transparent; color: #E9F1EC; border: 1px solid #26332E; "
        "border-radius: 8px; padding: 8px 16px; }",
        "QPushButton#ghost:hover { border: 1px solid #00E58F; color: #00E58F; }",
        "QPushButton#tab { background: transparent; color: #93A69D; border: 1px solid #26332E; "
        "border-radius: 999px; padding: 8px 18px; }",
        "QPushButton#tabActive { background: #00E58F; color: #062012; border: none; border-radius: 999px; "
        "padding: 9px 19px; font-weight: 600; }",
        "QPushButton#link { background: transparent; color: #93A69D; border: none; }",
        "QScrollArea { border: none; background: transparent; }",
        "QScrollBar:vertical { background: transparent; width: 8px; }",
        "QScrollBar::handle:vertical { background: #26332E; border-radius: 4px; }",
    };
    const QString sheet = appStyleSheet();

    // Line by line first, so that a difference names its rule; then the whole text.
    QCOMPARE(sheet.split('\n'), QStringList{""} + expectedRules + QStringList{""});
    QCOMPARE(sheet, "\n" + expectedRules.join('\n') + "\n");
    QCOMPARE(qApp->styleSheet(), sheet);
}

void ThemeTest::lineEditHasInnerSpace()
{
    auto *edit = new InspectableLineEdit;
    Host host(edit);
    QVERIFY(host.show());

    QStyleOptionFrame option;
    edit->initStyleOption(&option);
    // SE_LineEditContents is where the style places the text, after the sheet's border and padding
    // are taken off.
    const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);

    // A 1 px border, then 10 px of padding on every side.
    QCOMPARE(contents, edit->rect().adjusted(11, 11, -11, -11));
}

void ThemeTest::widgetLooks_data()
{
    QTest::addColumn<MakeWidget>("make");
    QTest::addColumn<State>("state");
    QTest::addColumn<QColor>("background"); // just inside the left border
    QTest::addColumn<QColor>("border");     // on the left edge, mid-height
    QTest::addColumn<QColor>("text");       // found among the pixels inside

    const MakeWidget lineEdit = [] { return new QLineEdit("Ready"); };
    const MakeWidget primary = [] {
        auto *button = new QPushButton("Sign in");
        button->setObjectName("primary");
        return button;
    };
    const MakeWidget ghost = [] {
        auto *button = new QPushButton("Refresh");
        button->setObjectName("ghost");
        return button;
    };
    // Each colour matches a value in the sheet: input fill, window background, border line, body
    // text, accent, hover and text on the accent.
    const QColor input("#0E1815"), window("#0B1210"), line("#26332E"), text("#E9F1EC");
    const QColor green("#00E58F"), lime("#A8FF60"), darkText("#062012");

    QTest::newRow("line edit") << lineEdit << State::Normal << input << line << text;
    QTest::newRow("line edit with focus") << lineEdit << State::Focused << input << green << text;
    QTest::newRow("primary") << primary << State::Normal << green << green << darkText;
    QTest::newRow("primary under mouse") << primary << State::Hovered << lime << lime << darkText;
    QTest::newRow("ghost") << ghost << State::Normal << window << line << text;
    // A ghost button is transparent, so under the mouse its fill stays the window colour while its
    // border and text turn to the accent.
    QTest::newRow("ghost under mouse") << ghost << State::Hovered << window << green << green;
}

void ThemeTest::widgetLooks()
{
    QFETCH(MakeWidget, make);
    QFETCH(State, state);
    QFETCH(QColor, background);
    QFETCH(QColor, border);
    QFETCH(QColor, text);

    QWidget *widget = make();
    Host host(widget);
    QVERIFY(host.show());
    // Leave the pointer off the widget, where the next window will not find it under the mouse.
    const auto pointerAway = qScopeGuard([&host] { QTest::mouseMove(&host.window, QPoint(1, 1)); });
    if (state == State::Focused) {
        host.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        widget->setFocus();
        QTRY_VERIFY(widget->hasFocus());
    } else if (state == State::Hovered) {
        // From outside the widget in, so that the pointer really enters it.
        QTest::mouseMove(&host.window, QPoint(1, 1));
        QTest::mouseMove(widget, widget->rect().center());
        QTRY_VERIFY(widget->underMouse());
    } else {
        // In the normal state the widget must have neither focus nor the pointer, or a :focus or
        // :hover rule would change the colours sampled.
        widget->clearFocus();
        QVERIFY(!widget->hasFocus());
        QVERIFY(!widget->underMouse());
    }

    const QImage image = host.widgetImage();
    const int middle = image.height() / 2;
    // Column 0 is the 1 px border and column 3 lies inside it. For a plain line edit these read
    // #26332E and #0E1815.
    QCOMPARE(image.pixelColor(0, middle), border);
    QCOMPARE(image.pixelColor(3, middle), background);
    // Text is looked for 3 px in from each edge, past the border, so border pixels cannot count as
    // text.
    const QRect inside = image.rect().adjusted(3, 3, -3, -3);
    QVERIFY2(countPixels(image, inside, text) >= 5, qPrintable(text.name()));
}

void ThemeTest::labelKeepsSheetFontSize_data()
{
    QTest::addColumn<QString>("inlineStyle");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<QColor>("color");

    QTest::newRow("no inline style") << QString() << 13 << QColor("#E9F1EC");
    // An inline colour alone keeps the sheet's 13 px; only an inline font-size changes the size.
    QTest::newRow("colour only") << "color:#93A69D;" << 13 << QColor("#93A69D");
    QTest::newRow("colour and size") << "color:#6F827A;font-size:10px;" << 10 << QColor("#6F827A");
}

void ThemeTest::labelKeepsSheetFontSize()
{
    QFETCH(QString, inlineStyle);
    QFETCH(int, pixelSize);
    QFETCH(QColor, color);

    auto *label = new QLabel("Sites online");
    label->setStyleSheet(inlineStyle);
    Host host(label);
    QVERIFY(host.show());

    QCOMPARE(label->font().pixelSize(), pixelSize);
    // font() gives the requested size, and QFontInfo gives the size actually resolved; both must
    // match.
    QCOMPARE(QFontInfo(label->font()).pixelSize(), pixelSize);
    QCOMPARE(label->palette().color(QPalette::WindowText), color);
}

// Runs only where Segoe UI is absent and Inter is present. The label still asks for Segoe UI but
// is drawn in Inter at 13 px.
void ThemeTest::themeFontFallsBackToInstalledFamily()
{
    if (QFontDatabase::hasFamily("Segoe UI"))
        QSKIP("Segoe UI is installed here: no fallback needed");
    if (!QFontDatabase::hasFamily("Inter"))
        QSKIP("Inter (Debian's fonts-inter) is not installed");

    auto *label = new QLabel("Korvex Tessary");
    Host host(label);
    QVERIFY(host.show());

    QCOMPARE(label->font().family(), QString("Segoe UI"));
    QCOMPARE(QFontInfo(label->font()).family(), QString("Inter"));
    QCOMPARE(QFontInfo(label->font()).pixelSize(), 13);
}

QTEST_MAIN(ThemeTest)
#include "tst_theme.moc"
