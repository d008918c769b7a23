/*
 * Finds the root node an export table record gives for a node word, scanning linearly.
 */
#include "mount/export_table.h"

ExportTable exportTable;

DirNode* findExportRoot(uint32_t nodeWord) {
    for (uint32_t i = 0; i < exportTable.count; ++i) {
        if (exportTable.records[i].rootWord == nodeWord) return exportTable.records[i].rootNode;
    }
    return nullptr;
}
