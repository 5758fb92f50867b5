#pragma once

#include <QDialog>

// Registers a new site with the service and shows, once, its ingest token and URL.
class AddSiteDialog : public QDialog
{
  public:
    explicit AddSiteDialog(QWidget *parent = nullptr);
    ~AddSiteDialog() override;

    bool created = false; // true once the service confirmed a new site
};
