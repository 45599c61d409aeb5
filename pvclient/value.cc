// A PV's value access: the checks of what the PV holds; the rest is
// format.cc's, on the buffers alone.
#include "pvimpl.h"

using zuvodav::valueRequestType;

const char* zuvodAV::units() const { return zuvodav::units(buffers()); }

int zuvodAV::precision() const { return zuvodav::precision(buffers()); }

epicsAlarmSeverity zuvodAV::alarmSeverity() const {
    return data && readingValid ? zuvodav::severityOf(data) : epicsSevInvalid;
}

epicsAlarmCondition zuvodAV::alarmStatus() const {
    return data && readingValid ? zuvodav::conditionOf(data) : epicsAlarmNone;
}

epicsTime zuvodAV::timestamp() const { return data && readingValid ? zuvodav::stampOf(data) : epicsTime(); }

zuvodav::Buffers zuvodAV::buffers() const { return {usedDatatype, data, info, dataElements}; }

void zuvodAV::checkNumeric(unsigned long index) const {
    if (!data)
        throw epicsExceptionNoData();
    if (index >= dataElements)
        throw epicsExceptionOutOfBounds();
    if (!zuvodav::isNumeric(usedDatatype))
        throw epicsExceptionInvalidConversion();
    if (!readingValid)
        throw epicsExceptionNoData();
}

double zuvodAV::toDouble(unsigned long index) const {
    checkNumeric(index);
    return zuvodav::elementAsDouble(buffers(), index);
}

long zuvodAV::toLong(unsigned long index) const {
    checkNumeric(index);
    return zuvodav::elementAsLong(buffers(), index);
}

const char* zuvodAV::formatElement(int flags, unsigned long index) const {
    if (!data)
        return "<not connected>";
    if (index >= dataElements)
        throw epicsExceptionOutOfBounds();
    if (valueRequestType(usedDatatype) < 0)
        return "<not accessible>";
    if (!readingValid)
        return "<no valid reading>";
    return zuvodav::formatElement(buffers(), index, (flags & 1) != 0, stringrep);
}
