#include "viewmodel/CSVDelimiterPreference.h"

namespace quorvel {

QString csvDelimiterFromStored(const QVariant& stored)
{
    const bool semicolon = stored.typeId() == QMetaType::QString && stored.toString() == QStringLiteral(";");
    return semicolon ? QStringLiteral(";") : QStringLiteral(",");
}

}  // namespace quorvel
