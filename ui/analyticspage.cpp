#include "ui/mainwindow.h"

void MainWindow::renderAnalytics() {}

void MainWindow::askQuestion() {}
