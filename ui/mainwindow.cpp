#include "ui/mainwindow.h"

MainWindow::MainWindow()
{
    setWindowTitle(QStringLiteral("Korvex Tessary"));
}

MainWindow::~MainWindow() = default;

void MainWindow::setTab(int) {}

QScrollArea *makeScrollList(QVBoxLayout *&column)
{
    column = nullptr;
    return nullptr;
}
