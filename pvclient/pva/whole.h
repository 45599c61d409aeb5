// A structure that a pvAccess PV holds whole: a group of records, an
// NTTable, an NTNDArray, any structure of none of the normative shapes that
// land in the buffers (pvamapping.h).  It keeps the reply's (or update's)
// own structure, without a copy, and reads its fields by path, and prints it
// as pvget does, through pvData's own printer.
// Private to the kind's shared object: not installed.
#ifndef ZUVODAV_PVA_WHOLE_H
#define ZUVODAV_PVA_WHOLE_H

#include <cstddef>
#include <string>
#include <vector>

#include <pv/bitSet.h>
#include <pv/pvData.h>

#include "core/channel.h"

namespace zuvodav {

namespace pvd = epics::pvData;

class Whole final : public WholeStructure {
public:
    // Holds `at` (the structure at the PV's path inside `root`); `changed`:
    // the fields an update changed (null: a read's reply, all of it).
    void hold(const pvd::PVStructure::const_shared_pointer& root, const pvd::PVStructure& at,
              const pvd::BitSet* changed);
    void clear();
    bool holds() const { return at != nullptr; }
    const pvd::PVStructure* structure() const { return at; }
    // The type ID of the structure held ("structure", "epics:nt/NTTable:1.0").
    std::string id() const;

    std::size_t fieldCount() const override { return entries.size(); }
    zuvodAV::FieldInfo field(std::size_t index) const override;
    Found element(const std::string& path, unsigned long index, double* number,
                  std::string* text) const override;
    Found elements(const std::string& path, unsigned long* count) const override;
    std::string column(const std::string& label) const override;
    std::string print() const override;

    // The field at `path` ('/'-separated) of the structure `of`, followed
    // through unions to their chosen members; null when there is none.
    static const pvd::PVField* find(const pvd::PVStructure& of, const std::string& path);

private:
    struct Entry {
        std::string path;
        std::size_t offset; // in the top structure
        unsigned depth;
    };
    void list(const pvd::PVStructure& s, const std::string& prefix, unsigned depth);

    pvd::PVStructure::const_shared_pointer root;
    const pvd::PVStructure* at = nullptr;
    pvd::BitSet changed;
    bool allChanged = true;
    // The fields, listed once for each structure type that arrives.
    pvd::StructureConstPtr listed;
    std::vector<Entry> entries;
};

} // namespace zuvodav

#endif // ZUVODAV_PVA_WHOLE_H
