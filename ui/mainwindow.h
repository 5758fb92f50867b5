#pragma once

#include <QWidget>

class QCloseEvent;
class QGridLayout;
class QJsonArray;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class RowList;

// The console's main window: header, Fleet and Analytics tabs, and both pages.
class MainWindow : public QWidget
{
  public:
    MainWindow();
    ~MainWindow() override;

    void renderFleet();     // fleetpage.cpp
    void renderAnalytics(); // analyticspage.cpp
    void setTab(int index);
    void askQuestion();  // analyticspage.cpp
    void exportToFile(); // exportaction.cpp

    // Whether this window was closed: it then only awaits its deletion (see stillOpen).
    bool isClosed() const { return closed; }

  protected:
    void closeEvent(QCloseEvent *event) override;

  private:
    void fillSites(const QJsonArray &sites);             // fleetpage.cpp
    void fillAlerts(const QJsonArray &alerts);           // fleetpage.cpp
    void fillSiteRows(const QJsonArray &sites);          // analyticspage.cpp
    void fillSuggestions(const QJsonArray &suggestions); // analyticspage.cpp

    QLabel *userLabel = nullptr;
    QPushButton *fleetTab = nullptr;
    QPushButton *analyticsTab = nullptr;
    QStackedWidget *pages = nullptr;
    QGridLayout *fleetKpis = nullptr;
    RowList *sitesList = nullptr; // site cards; places them itself (rowlist.h)
    QVBoxLayout *alertsList = nullptr;
    QGridLayout *analyticsKpis = nullptr;
    RowList *perSiteList = nullptr; // per-site performance rows, as sitesList
    QVBoxLayout *insightsList = nullptr;
    QLabel *insightsSummary = nullptr;
    QLabel *insightsSource = nullptr;
    QLabel *answerLabel = nullptr;
    QLineEdit *questionEdit = nullptr;
    bool analyticsLoaded = false;
    bool closed = false;
};

// One scrolling column: returns the new scroll area and hands back the column's layout.
QScrollArea *makeScrollList(QVBoxLayout *&column);
