// chanpoll's record: printing, accessors and requests.
#include "chanpoll.h"

#include "ca/careport.h"
#include "ca/catool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <db_access.h>

namespace chanpoll {

namespace {

using zuvodav::channelStateText;
using zuvodav::fieldWidth;

int fieldType(const zuvodAV* pv) { return ca_field_type(pv->channel); }

// The severity a read's buffer holds until its reply has come; no server sends it.
const dbr_short_t unanswered = -1;

// A buffer counts only for the native type it was filled for.
bool hasInfo(const zuvodAV* pv) { return pv->info && pv->infoType == fieldType(pv); }
bool hasData(const zuvodAV* pv) { return pv->data && pv->dataType == fieldType(pv); }

void printEnum(const char* name, const zuvodAV* pv, const char* sevr, const char* stat) {
    unsigned value = pv->data->ENUM.value;
    if (!hasInfo(pv)) {
        std::printf("%s (ENUM) = %i %s:%s\n", name, static_cast<int>(value), sevr, stat);
        return;
    }
    const dbr_ctrl_enum& ctrl = pv->info->ENUM;
    // no_str comes from the server: never beyond the 16 texts the table holds
    int states = ctrl.no_str < MAX_ENUM_STATES ? ctrl.no_str : MAX_ENUM_STATES;
    const char* text = "";
    int textWidth = 0;
    if (static_cast<int>(value) < states) {
        text = ctrl.strs[value];
        textWidth = fieldWidth(text, MAX_ENUM_STRING_SIZE);
    }
    std::printf("%s (ENUM) = %i = \"%.*s\"  %s:%s  %i strings:", name, static_cast<int>(value), textWidth,
                text, sevr, stat, static_cast<int>(ctrl.no_str));
    for (int i = 0; i < states; ++i)
        std::printf("%s\"%.*s\"", i == 0 ? "" : ",", fieldWidth(ctrl.strs[i], MAX_ENUM_STRING_SIZE),
                    ctrl.strs[i]);
    std::printf("\n");
}

// An integer line, with the limits when there is static information (`ctrl`).
template <class Value, class Ctrl>
void printInteger(const char* name, const char* type, Value value, const char* units, const char* sevr,
                  const char* stat, const Ctrl* ctrl) {
    std::printf("%s (%s) = %i %.*s  %s:%s", name, type, static_cast<int>(value),
                fieldWidth(units, MAX_UNITS_SIZE), units, sevr, stat);
    if (!ctrl) {
        std::printf("\n");
        return;
    }
    std::printf("  range:[%i ... %i]  setrange:[%i ... %i]\n", static_cast<int>(ctrl->lower_disp_limit),
                static_cast<int>(ctrl->upper_disp_limit), static_cast<int>(ctrl->lower_ctrl_limit),
                static_cast<int>(ctrl->upper_ctrl_limit));
}

// A floating-point line with `prec` decimals, the same way.
template <class Value, class Ctrl>
void printFloating(const char* name, const char* type, int prec, Value value, const char* units,
                   const char* sevr, const char* stat, const Ctrl* ctrl) {
    std::printf("%s (%s) = %#.*f %.*s  %s:%s", name, type, prec, static_cast<double>(value),
                fieldWidth(units, MAX_UNITS_SIZE), units, sevr, stat);
    if (!ctrl) {
        std::printf("\n");
        return;
    }
    std::printf(
        "  range:[%#.*f ... %#.*f]  setrange:[%#.*f ... %#.*f]\n", prec,
        static_cast<double>(ctrl->lower_disp_limit), prec, static_cast<double>(ctrl->upper_disp_limit), prec,
        static_cast<double>(ctrl->lower_ctrl_limit), prec, static_cast<double>(ctrl->upper_ctrl_limit));
}

} // namespace

epicsAlarmSeverity PV_severity(const zuvodAV* pv) {
    if (!pv || !pv->data)
        return epicsSevInvalid;
    return zuvodav::severityOf(pv->data->SHORT.severity, epicsSevNone);
}

epicsAlarmCondition PV_status(const zuvodAV* pv) {
    if (!pv || !pv->data)
        return epicsAlarmNone;
    return zuvodav::conditionOf(pv->data->SHORT.status);
}

const char* PV_units(const zuvodAV* pv) {
    if (!pv || !pv->info || !hasInfo(pv))
        return "";
    switch (fieldType(pv)) {
    case DBF_SHORT:
        return pv->info->SHORT.units;
    case DBF_CHAR:
        return pv->info->CHAR.units;
    case DBF_LONG:
        return pv->info->LONG.units;
    case DBF_FLOAT:
        return pv->info->FLOAT.units;
    case DBF_DOUBLE:
        return pv->info->DOUBLE.units;
    default:
        return "";
    }
}

epicsInt16 PV_precision(const zuvodAV* pv) {
    if (!pv)
        return 0;
    int type = fieldType(pv);
    if (!hasInfo(pv))
        return static_cast<epicsInt16>(type == DBF_FLOAT ? 4 : type == DBF_DOUBLE ? 6 : 0);
    switch (type) {
    case DBF_FLOAT:
        return pv->info->FLOAT.precision;
    case DBF_DOUBLE:
        return pv->info->DOUBLE.precision;
    default:
        return 0;
    }
}

void printPV(const zuvodAV* pv) {
    const char* name = ca_name(pv->channel);
    if (ca_state(pv->channel) != cs_conn) {
        std::printf("%s: <%s>\n", name, channelStateText(pv->channel));
        return;
    }
    if (!hasData(pv)) {
        std::printf("%s: <caget never called>\n", name);
        return;
    }
    // A reading not got this time is not shown as the value now.
    if (pv->status == ECA_NORDACCESS) {
        std::printf("%s: <not readable>\n", name);
        return;
    }
    if (pv->data->SHORT.severity == unanswered) {
        std::printf("%s: <no reply>\n", name);
        return;
    }
    const char* stat = epicsAlarmConditionStrings[PV_status(pv)];
    const char* sevr = epicsAlarmSeverityStrings[PV_severity(pv)];
    const char* units = PV_units(pv);
    int prec = PV_precision(pv);
    bool info = hasInfo(pv);

    switch (fieldType(pv)) {
    case DBF_STRING:
        std::printf("%s (STRING) = \"%.*s\"  %s:%s\n", name,
                    fieldWidth(pv->data->STRING.value, MAX_STRING_SIZE), pv->data->STRING.value, sevr, stat);
        return;
    case DBF_ENUM:
        printEnum(name, pv, sevr, stat);
        return;
    case DBF_SHORT:
        printInteger(name, "SHORT", pv->data->SHORT.value, units, sevr, stat,
                     info ? &pv->info->SHORT : nullptr);
        return;
    case DBF_CHAR:
        printInteger(name, "CHAR", pv->data->CHAR.value, units, sevr, stat, info ? &pv->info->CHAR : nullptr);
        return;
    case DBF_LONG:
        printInteger(name, "LONG", pv->data->LONG.value, units, sevr, stat, info ? &pv->info->LONG : nullptr);
        return;
    case DBF_FLOAT:
        printFloating(name, "FLOAT", prec, pv->data->FLOAT.value, units, sevr, stat,
                      info ? &pv->info->FLOAT : nullptr);
        return;
    case DBF_DOUBLE:
        printFloating(name, "DOUBLE", prec, pv->data->DOUBLE.value, units, sevr, stat,
                      info ? &pv->info->DOUBLE : nullptr);
        return;
    default:
        return;
    }
}

zuvodAV* newPV(const char* name) {
    zuvodAV* pv = static_cast<zuvodAV*>(std::calloc(1, sizeof(zuvodAV)));
    if (!pv)
        return nullptr;
    pv->infoType = pv->dataType = -1;
    std::printf("searching for channel %s\n", name);
    int status = ca_search_and_connect(name, &pv->channel, nullptr, nullptr);
    zuvodav::report(status, "ca_search_and_connect", "record.cc", __LINE__);
    if (status != ECA_NORMAL) {
        std::free(pv);
        return nullptr;
    }
    return pv;
}

namespace {

// The size of one element of a request type, or 0 where libca's table has none.
size_t requestSize(int type) { return type >= 0 && type <= LAST_BUFFER_TYPE ? dbr_size[type] : 0; }

} // namespace

namespace {

// A request needs a connected channel: otherwise "VERB NAME: STATE" and false.
bool connectedFor(const char* verb, const zuvodAV* pv) {
    if (ca_state(pv->channel) == cs_conn)
        return true;
    std::printf("%s %s: %s\n", verb, ca_name(pv->channel), channelStateText(pv->channel));
    return false;
}

// A zero-filled buffer of `size` for native type `type`, in place of the old
// one; false (and no buffer) when there is no memory.
template <class Buffer>
bool allocate(Buffer*& buffer, short& bufferType, int type, size_t size) {
    std::free(buffer);
    buffer = static_cast<Buffer*>(std::calloc(1, size));
    bufferType = -1;
    if (!buffer)
        return false;
    bufferType = static_cast<short>(type);
    return true;
}

} // namespace

int caget(zuvodAV* pv) {
    if (!connectedFor("caget", pv))
        return pv->status = ECA_DISCONN;
    const char* name = ca_name(pv->channel);
    int type = fieldType(pv);
    int request = dbf_type_to_DBR_STS(type);
    size_t size = requestSize(request);
    if (size == 0)
        return pv->status = ECA_NOCONVERT; // no request type for this native type: nothing to ask for
    if (!pv->data || pv->dataType != type) {
        // first use, or the channel came back with another type (and size)
        std::printf("caget %s: allocating memory for dynamic data\n", name);
        if (!allocate(pv->data, pv->dataType, type, size))
            return pv->status = ECA_ALLOCMEM;
    }
    std::printf("caget %s: requesting dynamic data\n", name);
    // Every reply writes the severity: one that keeps this one never came.
    pv->data->SHORT.severity = unanswered;
    pv->status = zuvodav::getOne(request, pv->channel, pv->data);
    return pv->status;
}

int cainfo(zuvodAV* pv) {
    if (!connectedFor("cainfo", pv))
        return ECA_DISCONN;
    const char* name = ca_name(pv->channel);
    int type = fieldType(pv);
    if ((pv->info && pv->infoType == type) || type == DBF_STRING)
        return ECA_NORMAL; // asked for once per native type; texts have none
    int request = dbf_type_to_DBR_CTRL(type);
    size_t size = requestSize(request);
    if (size == 0)
        return ECA_NOCONVERT;
    std::printf("cainfo %s: allocating memory for static data\n", name);
    if (!allocate(pv->info, pv->infoType, type, size))
        return ECA_ALLOCMEM;
    std::printf("cainfo %s: requesting static data\n", name);
    return zuvodav::getOne(request, pv->channel, pv->info);
}

int camonitor(zuvodAV*, void (*)(const zuvodAV*)) { return ECA_NORMAL; }

} // namespace chanpoll
