// The sheet behind "+ Add Scanner": USB scanners appear by themselves; a TM-40 reachable
// only over TCP is added here, and its address and port are entered afterwards in the
// main window's connection fields.
#pragma once

#include <QDialog>

#include <functional>

namespace quorvel {

class AddScannerSheet : public QDialog {
    Q_OBJECT
public:
    // `addTM40TCP` adds the scanner; the sheet closes after it in every case.
    AddScannerSheet(std::function<void()> addTM40TCP, QWidget* parent);

private:
    std::function<void()> m_addTM40TCP;
};

}  // namespace quorvel
