/*
 * Builds the Calibration Library window as one scrolling column of sections and keeps it in step
 * with the view model. The table is rebuilt only when the definitions list differs from the shown
 * copy. Every other relevant signal reruns refresh, which pushes the selection, enabled states,
 * rename text, port pickers and mapping error into the widgets. The selection is held as a file
 * hash, with m_rowHashes mapping rows back to hashes, so it survives reloads. A picker choice goes
 * through setChannels to applyPortMapping, which writes to the model only when the choice differs
 * from the effective mapping. Showing the window reloads the library and re-checks the selection.
 */
#include "windows/calibration_library/CalibrationLibraryWindow.h"

#include "windows/calibration_library/CalibrationLibraryModel.h"
#include "windows/common/AccessibleControls.h"
#include "windows/common/Colours.h"
#include "windows/common/TextStyle.h"

#include <QComboBox>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvel {

namespace {

// The box takes ownership of the layout; every section gets the same 8-pixel margins.
QGroupBox* group(const QString& title, QLayout* content)
{
    auto* box = new QGroupBox(title);
    content->setContentsMargins(8, 8, 8, 8);
    box->setLayout(content);
    return box;
}

QString importedText(const CalibrationTime& time)
{
    // The tick count is read as seconds since the epoch and shown in local time as the day,
    // abbreviated month and four-digit year, then the locale's short time.
    const auto seconds = time.time_since_epoch().count();
    const QDateTime local = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds)).toLocalTime();
    const QLocale locale;
    return locale.toString(local.date(), QStringLiteral("d MMM yyyy")) + QLatin1Char(' ') +
           locale.toString(local.time(), QLocale::ShortFormat);
}

std::vector<int> mappingChannels(const CalibrationPortMapping& mapping)
{
    // This order (central, top, bottom, left, right) matches the picker order in
    // buildMappingSection, so m_channels[i] is the channel of picker i.
    return {mapping.central, mapping.top, mapping.bottom, mapping.left, mapping.right};
}

}  // namespace

// m_viewModel is bound from m_model, so m_model must stay declared first; the shared pointer keeps
// the model alive as long as the window.
CalibrationLibraryWindow::CalibrationLibraryWindow(std::shared_ptr<CalibrationLibraryModel> viewModel, QWidget* parent)
    : QWidget(parent), m_model(std::move(viewModel)), m_viewModel(*m_model)
{
    build();
    using VM = CalibrationLibraryModel;
    // The view model announces every reload; only a list that differs is a change.
    connect(&m_viewModel, &VM::calibrationDefinitionsChanged, this, [this] {
        // A differing list rebuilds the table, which clears the row selection.
        // ensureValidSelection then restores it by hash, or falls back to the first file.
        if (m_viewModel.calibrationDefinitions() == m_shownDefinitions) return;
        m_shownDefinitions = m_viewModel.calibrationDefinitions();
        refreshTable();
        ensureValidSelection();
        refresh();
    });
    // This snapshot makes an announcement whose list is unchanged from construction do nothing.
    m_shownDefinitions = m_viewModel.calibrationDefinitions();
    for (auto signal : {&VM::calibrationLibraryStatusChanged, &VM::calibrationLibraryStatusIsErrorChanged,
                        &VM::isLoggingChanged, &VM::isImportingCalibrationChanged,
                        &VM::calibrationChartAutoScaleChanged, &VM::swapCalibrationPitchYawChanged})
        connect(&m_viewModel, signal, this, &CalibrationLibraryWindow::refresh);
    // The initial fill chooses no selection; that happens in reloadOnAppear when the window is
    // first shown.
    refreshTable();
    refresh();
}

CalibrationLibraryWindow::~CalibrationLibraryWindow() = default;

void CalibrationLibraryWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    reloadOnAppear();
}

void CalibrationLibraryWindow::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(15, 15, 15, 15);
    column->setSpacing(12);

    column->addWidget(buildFolderSection());
    m_status = new QLabel;
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_status);

    column->addWidget(buildFilesSection());
    column->addWidget(buildSelectedSection());
    column->addWidget(buildMappingSection());
    column->addWidget(buildSettingsSection());
    column->addWidget(buildChartSection());
    column->addStretch();
}

QGroupBox* CalibrationLibraryWindow::buildFolderSection()
{
    auto* folder = new QVBoxLayout;
    m_folder = new ui::ValueLabel(QStringLiteral("Managed Folder"));
    // The folder text is set once here and is not refreshed afterwards.
    m_folder->setText(QString::fromStdString(m_viewModel.calibrationFolder().string()));
    m_folder->setFont(ui::monospacedFont(12));
    m_folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    folder->addWidget(m_folder);
    return group(QStringLiteral("Managed Folder"), folder);
}

QGroupBox* CalibrationLibraryWindow::buildFilesSection()
{
    auto* files = new QVBoxLayout;
    files->setSpacing(10);
    auto* filesRow = new QHBoxLayout;
    auto* hint = new QLabel(QStringLiteral("Select a calibration to rename, delete, or edit its port mapping."));
    ui::makeSecondary(hint);
    filesRow->addWidget(hint);
    filesRow->addStretch();
    m_import = new QPushButton(QStringLiteral("Import CSV..."));
    connect(m_import, &QPushButton::clicked, this, [this] { m_viewModel.importCalibrationCSV(); });
    filesRow->addWidget(m_import);
    auto* refreshButton = new QPushButton(QStringLiteral("Refresh"));
    connect(refreshButton, &QPushButton::clicked, this, [this] { m_viewModel.reloadCalibrationLibrary(); });
    filesRow->addWidget(refreshButton);
    files->addLayout(filesRow);
    // The five columns match the order of the cells built in refreshTable.
    m_table = new QTableWidget(0, 5);
    m_table->setAccessibleName(QStringLiteral("Available Calibration Files"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Display Name"), QStringLiteral("Probe"),
                                        QStringLiteral("Serial"), QStringLiteral("File"), QStringLiteral("Imported")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->setMinimumHeight(190);
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    header->resizeSection(1, 70);
    header->resizeSection(2, 100);
    header->resizeSection(4, 150);
    // Single selection means the first selected row is the only one. Its index looks up
    // m_rowHashes, which refreshTable fills in row order.
    connect(m_table, &QTableWidget::itemSelectionChanged, this, [this] {
        const auto rows = m_table->selectionModel()->selectedRows();
        if (rows.isEmpty())
            setSelectedHash(std::nullopt);
        else
            setSelectedHash(m_rowHashes.at(static_cast<std::size_t>(rows.front().row())));
    });
    files->addWidget(m_table);
    return group(QStringLiteral("Available Calibration Files"), files);
}

QWidget* CalibrationLibraryWindow::buildSelectedSection()
{
    auto* selected = new QHBoxLayout;
    m_selectedSection = new QGroupBox(QStringLiteral("Selected Calibration"));
    selected->setContentsMargins(8, 8, 8, 8);
    m_selectedSection->setLayout(selected);
    auto* renameCaption = new QLabel(QStringLiteral("Display name:"));
    selected->addWidget(renameCaption);
    m_renameField = ui::labelled(renameCaption, new QLineEdit);
    m_renameField->setPlaceholderText(QStringLiteral("Calibration name"));
    // Typing updates only m_renameText and the Rename button; refresh writes the stored text back
    // into the field.
    ui::onEdited(m_renameField, this, [this](const QString& text) { setRenameText(text); });
    selected->addWidget(m_renameField, 1);
    m_rename = new QPushButton(QStringLiteral("Rename"));
    connect(m_rename, &QPushButton::clicked, this, &CalibrationLibraryWindow::renameSelectedCalibration);
    selected->addWidget(m_rename);
    auto* deleteButton = new QPushButton(QStringLiteral("Delete"));
    ui::makeDestructive(deleteButton);
    connect(deleteButton, &QPushButton::clicked, this, &CalibrationLibraryWindow::askDeleteConfirmation);
    selected->addWidget(deleteButton);
    return m_selectedSection;
}

QWidget* CalibrationLibraryWindow::buildMappingSection()
{
    auto* mapping = new QVBoxLayout;
    mapping->setSpacing(10);
    m_mappingSection = new QGroupBox(QStringLiteral("Port Mapping"));
    mapping->setContentsMargins(8, 8, 8, 8);
    m_mappingSection->setLayout(mapping);
    auto* probeRow = new QHBoxLayout;
    probeRow->addWidget(new QLabel(QStringLiteral("Selected probe:")));
    m_probe = new ui::ValueLabel(QStringLiteral("Selected probe"));
    m_probe->setStyleSheet(QStringLiteral("font-weight: 600;"));
    probeRow->addWidget(m_probe);
    probeRow->addStretch();
    mapping->addLayout(probeRow);
    m_csvMapping = new QLabel;
    ui::makeSecondary(m_csvMapping);
    mapping->addWidget(m_csvMapping);
    auto* active = new QLabel(QStringLiteral("Active mapping:"));
    active->setStyleSheet(QStringLiteral("font-weight: 600;"));
    mapping->addWidget(active);
    auto* ports = new QHBoxLayout;
    const std::array<QString, 5> portNames{QStringLiteral("Central"), QStringLiteral("Top"), QStringLiteral("Bottom"),
                                           QStringLiteral("Left"), QStringLiteral("Right")};
    for (std::size_t index = 0; index < portNames.size(); ++index) {
        auto* port = new QVBoxLayout;
        port->setSpacing(4);
        auto* caption = new QLabel(portNames[index]);
        caption->setFont(ui::layoutFont(ui::TextStyle::caption));
        port->addWidget(caption);
        auto* picker = ui::labelled(caption, new QComboBox);
        // Items are added as channels 0 to 7 in order, so a combo index equals its channel.
        // refresh relies on this when it calls setCurrentIndex(m_channels[index]).
        for (int channel = 0; channel < 8; ++channel)
            picker->addItem(QStringLiteral("P%1").arg(channel + 1), channel);
        // activated fires only on a user choice, not on the programmatic setCurrentIndex in
        // refresh, so refreshing cannot feed back here. The captured index replaces just this
        // port's channel.
        connect(picker, &QComboBox::activated, this, [this, index](int channel) {
            std::vector<int> next = m_channels;
            // The new list may repeat a channel; updatePortMapping then rejects it and the error
            // is shown.
            next[index] = channel;
            setChannels(next);
        });
        port->addWidget(picker);
        m_portPickers[index] = picker;
        ports->addLayout(port, 1);
    }
    mapping->addLayout(ports);
    auto* resetRow = new QHBoxLayout;
    auto* reset = new QPushButton(QStringLiteral("Reset Port Mapping"));
    connect(reset, &QPushButton::clicked, this, &CalibrationLibraryWindow::resetSelectedPortMapping);
    resetRow->addWidget(reset, 0);
    m_mappingErrorLabel = new QLabel;
    ui::setTextColour(m_mappingErrorLabel, ui::errorRed());
    m_mappingErrorLabel->setWordWrap(true);
    resetRow->addWidget(m_mappingErrorLabel, 1);
    resetRow->addStretch();
    mapping->addLayout(resetRow);
    return m_mappingSection;
}

void CalibrationLibraryWindow::refreshTable()
{
    const auto& definitions = m_viewModel.calibrationDefinitions();
    // Blocked so that clearing and refilling rows does not emit itemSelectionChanged and drop
    // m_selectedHash.
    const QSignalBlocker block(m_table);
    m_table->clearContents();
    m_table->setRowCount(static_cast<int>(definitions.size()));
    m_rowHashes.clear();
    int row = 0;
    for (const CalibrationDefinition& definition : definitions) {
        const QStringList cells{QString::fromStdString(definition.displayName),
                                QString::fromStdString(definition.probeType),
                                QString::fromStdString(definition.serialNumber),
                                QString::fromStdString(definition.fileName()), importedText(definition.importedAt)};
        for (int column = 0; column < cells.size(); ++column)
            m_table->setItem(row, column, new QTableWidgetItem(cells[column]));
        m_rowHashes.push_back(definition.fileHash);
        ++row;
    }
}

void CalibrationLibraryWindow::refresh()
{
    const bool logging = m_viewModel.isLogging();
    const auto definition = selectedDefinition();

    m_status->setText(m_viewModel.calibrationLibraryStatus());
    ui::setErrorStyle(m_status, m_viewModel.calibrationLibraryStatusIsError());
    // One import at a time; the status line says which file is being read.
    m_import->setEnabled(!logging && !m_viewModel.isImportingCalibration());

    {
        const QSignalBlocker block(m_table);
        // The row is reselected by hash under the blocker, so selecting does not re-enter
        // setSelectedHash. If the hash is no longer listed, the table shows no selection but
        // m_selectedHash is kept.
        const auto found =
            m_selectedHash ? std::find(m_rowHashes.begin(), m_rowHashes.end(), *m_selectedHash) : m_rowHashes.end();
        if (found == m_rowHashes.end())
            m_table->clearSelection();
        else
            m_table->selectRow(static_cast<int>(found - m_rowHashes.begin()));
    }

    m_selectedSection->setEnabled(definition && !logging);
    ui::showText(m_renameField, m_renameText);
    // Only a name that is not blank after trimming can be submitted.
    m_rename->setEnabled(!m_renameText.trimmed().isEmpty());

    m_mappingSection->setEnabled(definition && !logging);
    m_probe->setText(definition ? QString::fromStdString(definition->probeType) : QStringLiteral("-"));
    m_csvMapping->setText(
        QStringLiteral("CSV port mapping: ") +
        (definition ? QString::fromStdString(definition->csvPortMapping.description()) : QStringLiteral("-")));
    for (std::size_t index = 0; index < m_portPickers.size(); ++index) {
        const QSignalBlocker block(m_portPickers[index]);
        // The blocker stops currentIndexChanged from firing while the picker is set to
        // m_channels[index].
        m_portPickers[index]->setCurrentIndex(m_channels[index]);
    }
    m_mappingErrorLabel->setText(m_mappingError);
    m_mappingErrorLabel->setVisible(!m_mappingError.isEmpty());

    refreshSettingFields();
}

// Searches the model's current list by hash and returns a copy, or nothing when no hash is held or
// the file has gone.
std::optional<CalibrationDefinition> CalibrationLibraryWindow::selectedDefinition() const
{
    if (!m_selectedHash) return std::nullopt;
    for (const CalibrationDefinition& definition : m_viewModel.calibrationDefinitions())
        if (definition.fileHash == *m_selectedHash) return definition;
    return std::nullopt;
}

std::vector<int> CalibrationLibraryWindow::currentMapping(const CalibrationDefinition& definition) const
{
    const auto& stored = m_viewModel.calibrationPortMappingsByHash();
    const auto found = stored.find(definition.fileHash);
    // A stored mapping for the file's hash overrides the mapping read from its CSV.
    return mappingChannels(found != stored.end() ? found->second : definition.csvPortMapping);
}

void CalibrationLibraryWindow::setSelectedHash(const std::optional<std::string>& hash)
{
    // Reselecting the same hash is a no-op, so the rename text and channels being edited are kept.
    if (m_selectedHash == hash) return;
    m_selectedHash = hash;
    loadChannelsForSelection();
    refresh();
}

void CalibrationLibraryWindow::setRenameText(const QString& text)
{
    m_renameText = text;
    m_rename->setEnabled(!m_renameText.trimmed().isEmpty());
}

void CalibrationLibraryWindow::setChannels(const std::vector<int>& channels)
{
    // The equality check ends the chain loadChannelsForSelection → setChannels → applyPortMapping.
    // When loading, applyPortMapping then finds the channels equal to the effective mapping and
    // writes nothing.
    if (m_channels == channels) return;
    m_channels = channels;
    applyPortMapping();
    refresh();
}

void CalibrationLibraryWindow::reloadOnAppear()
{
    // Reloading first lets the selection check see the fresh list.
    m_viewModel.reloadCalibrationLibrary();
    ensureValidSelection();
    syncSettingTexts();
    refresh();
}

// Keeps the selection by file hash through a reload; otherwise the first definition.
void CalibrationLibraryWindow::ensureValidSelection()
{
    if (m_selectedHash && selectedDefinition()) {
        // The selection is kept, but its name and channels are reloaded, since the reload may have
        // changed them.
        loadChannelsForSelection();
        return;
    }
    const auto& definitions = m_viewModel.calibrationDefinitions();
    setSelectedHash(definitions.empty() ? std::nullopt : std::optional<std::string>(definitions.front().fileHash));
    // This covers an unchanged hash, where setSelectedHash returned early. For example, with an
    // empty list and no selection, the channels still reset to {0, 1, 2, 3, 4}.
    loadChannelsForSelection();
}

void CalibrationLibraryWindow::loadChannelsForSelection()
{
    const auto definition = selectedDefinition();
    if (!definition) {
        m_renameText.clear();
        // With no definition, applyPortMapping returns early, so these defaults are never written.
        setChannels({0, 1, 2, 3, 4});
        return;
    }
    m_renameText = QString::fromStdString(definition->displayName);
    setChannels(currentMapping(*definition));
    // Any error left from a previous selection or choice is dropped once the effective mapping is
    // loaded.
    m_mappingError.clear();
}

void CalibrationLibraryWindow::applyPortMapping()
{
    const auto definition = selectedDefinition();
    if (!definition) return;
    // Picker state that already equals the effective mapping is not written back.
    if (m_channels == currentMapping(*definition)) return;
    try {
        // If this throws, m_channels keeps the rejected choice; the pickers show it beside the
        // error label.
        m_viewModel.updatePortMapping(*definition, m_channels);
        m_mappingError.clear();
    } catch (const std::exception& error) {
        // The same message goes to the window's label and to the library status line, marked as an
        // error.
        m_mappingError = QString::fromUtf8(error.what());
        m_viewModel.setCalibrationLibraryStatus(m_mappingError);
        m_viewModel.setCalibrationLibraryStatusIsError(true);
    }
}

void CalibrationLibraryWindow::renameSelectedCalibration()
{
    // The table picks up the new name through calibrationDefinitionsChanged.
    if (const auto definition = selectedDefinition()) m_viewModel.renameCalibration(*definition, m_renameText);
}

void CalibrationLibraryWindow::resetSelectedPortMapping()
{
    const auto definition = selectedDefinition();
    if (!definition) return;
    m_viewModel.resetPortMapping(*definition);
    // The channels are reloaded from whatever mapping the model now holds for the file.
    loadChannelsForSelection();
    refresh();
}

void CalibrationLibraryWindow::deleteSelectedCalibration()
{
    if (m_selectedHash) deleteCalibration(*m_selectedHash);
}

// The file named by its hash when the user asked, even if the list was reloaded since.
void CalibrationLibraryWindow::deleteCalibration(const std::string& fileHash)
{
    const auto& definitions = m_viewModel.calibrationDefinitions();
    const auto found = std::find_if(definitions.begin(), definitions.end(),
                                    [&](const CalibrationDefinition& d) { return d.fileHash == fileHash; });
    // The definition is passed as a copy, so the argument stays valid even if the model replaces
    // its list during the call. A hash that is no longer listed deletes nothing, but the selection
    // is still reset.
    if (found != definitions.end()) m_viewModel.deleteCalibration(CalibrationDefinition(*found));
    // Dropping the hash first makes ensureValidSelection fall back to the first remaining file.
    m_selectedHash.reset();
    ensureValidSelection();
    refresh();
}

QString CalibrationLibraryWindow::deleteConfirmationMessage() const
{
    const auto definition = selectedDefinition();
    return QStringLiteral("Delete managed calibration '%1'?\n\nThis removes the managed CSV from the library.")
        .arg(definition ? QString::fromStdString(definition->displayName) : QString());
}

void CalibrationLibraryWindow::askDeleteConfirmation()
{
    // The box is window-modal and non-blocking, and it deletes itself on close; Cancel, the
    // default button, does nothing.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Delete Calibration?"),
                                deleteConfirmationMessage(), QMessageBox::NoButton, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->addButton(QMessageBox::Cancel);
    QPushButton* remove = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    box->setDefaultButton(QMessageBox::Cancel);
    // The hash is captured when asking, so confirming deletes that file even if the selection has
    // changed since.
    connect(remove, &QPushButton::clicked, this, [this, hash = m_selectedHash] {
        if (hash) deleteCalibration(*hash);
    });
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

}  // namespace quorvel
