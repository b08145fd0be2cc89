#pragma once

#include <QTreeWidget>

#include <memory>

#include "app/CInterfaceController.h"

namespace vornique {

class CQtOperatorUi;

inline constexpr const char* TrafficColumnTitle = "Internet Traffic";

// The traffic list, newest line on top, and the owner of the interface
// controller. The messages other code sends the view are queued calls:
// start (once, when first shown), stop (from the main window's close) and
// the host link's traffic lines (posted through the operator interface).
class CQTMView final : public QTreeWidget {
    Q_OBJECT
public:
    CQTMView(CQtOperatorUi& ui, int listenPort, QWidget* parent = nullptr, CJournalSettings journal = {});
    ~CQTMView() override;
    CQTMView(const CQTMView&) = delete;
    CQTMView& operator=(const CQTMView&) = delete;

    CInterfaceController& Controller() { return *m_controller; }

    // The stop message of the closing main window; returns 0 once both
    // interfaces are down. Afterwards a start still queued is ignored.
    int StopInterfaces();
    // Setup | Merchant Parameters: the setup dialog, then a restart after OK.
    void OnSetup();

    void InsertLine(const QString& line);
    // Keeps the first `keep` lines (the newest).
    void TrimTo(int keep);
    QStringList Lines() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void OnStartInterfaces();

    CQtOperatorUi& m_ui;
    std::unique_ptr<CInterfaceController> m_controller;
    bool m_shown = false;
    bool m_closing = false;
};

}  // namespace vornique
