/*
 * Shows a parentless, modeless progress window with one centred step label. The owner is disabled
 * while the window exists, and it is re-enabled on destruction only if it was enabled before.
 */
#include "gui/CPleaseWaitDlg.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWindow>

namespace vornique {

CPleaseWaitDlg::CPleaseWaitDlg(QWidget* owner)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_owner(owner) {
    setWindowTitle(QString::fromLatin1(PleaseWaitTitle));
    setModal(false);
    m_step = new QLabel(this);
    m_step->setObjectName(QStringLiteral("step"));
    m_step->setMinimumWidth(320);
    m_step->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 18, 24, 18);
    layout->addWidget(m_step);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    if (m_owner) {
        m_ownerWasEnabled = m_owner->isEnabled();
        m_owner->setEnabled(false);
        if (m_owner->isVisible()) {
            adjustSize();
            move(m_owner->geometry().center() - rect().center());
            // winId() creates the native window, so windowHandle() is not null when the transient
            // parent is set.
            winId();
            if (QWindow* self = windowHandle()) self->setTransientParent(m_owner->window()->windowHandle());
        }
    }
}

CPleaseWaitDlg::~CPleaseWaitDlg() {
    // QPointer: if the owner was destroyed, m_owner is null and nothing is touched.
    if (m_owner && m_ownerWasEnabled) m_owner->setEnabled(true);
}

void CPleaseWaitDlg::SetStep(const QString& text) { m_step->setText(text); }

QString CPleaseWaitDlg::StepText() const { return m_step->text(); }

}  // namespace vornique
