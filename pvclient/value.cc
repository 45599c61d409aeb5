// A PV's value access: the checks of what the PV holds; the rest is
// format.cc's, on the buffers alone.
#include "pvimpl.h"

using zuvodav::valueRequestType;

using zuvodav::caContext;

// Each accessor reads buffers that the PV's own thread's waits write: from
// another thread it is refused.

const char* zuvodAV::units() const {
    caContext::checkHere("zuvodAV::units", this);
    // Unlike the alarm and time accessors, this does not ask for readingValid, so a failed read
    // does not by itself change the answer.
    return zuvodav::units(buffers());
}

int zuvodAV::precision() const {
    caContext::checkHere("zuvodAV::precision", this);
    return zuvodav::precision(buffers());
}

epicsAlarmSeverity zuvodAV::alarmSeverity() const {
    caContext::checkHere("zuvodAV::alarmSeverity", this);
    // Without a valid reading the severity is INVALID while alarmStatus() gives no alarm, so only
    // the severity shows that the value cannot be used.
    return data && readingValid ? zuvodav::severityOf(data) : epicsSevInvalid;
}

epicsAlarmCondition zuvodAV::alarmStatus() const {
    caContext::checkHere("zuvodAV::alarmStatus", this);
    return data && readingValid ? zuvodav::conditionOf(data) : epicsAlarmNone;
}

epicsTime zuvodAV::timestamp() const {
    caContext::checkHere("zuvodAV::timestamp", this);
    return data && readingValid ? zuvodav::stampOf(data) : epicsTime();
}

zuvodav::Buffers zuvodAV::buffers() const { return {usedDatatype, data, info, dataElements}; }

void zuvodAV::checkNumeric(unsigned long index, const char* operation) const {
    caContext::checkHere(operation, this);
    if (!data)
        throw epicsExceptionNoData();
    // Tested before the type and the reading: with dataElements 10, index 10 is out of bounds even
    // when no valid reading is held.
    if (index >= dataElements)
        throw epicsExceptionOutOfBounds();
    if (!zuvodav::isNumeric(usedDatatype))
        throw epicsExceptionInvalidConversion();
    if (!readingValid)
        throw epicsExceptionNoData();
}

double zuvodAV::toDouble(unsigned long index) const {
    checkNumeric(index, "zuvodAV::toDouble");
    return zuvodav::elementAsDouble(buffers(), index);
}

long zuvodAV::toLong(unsigned long index) const {
    checkNumeric(index, "zuvodAV::toLong");
    return zuvodav::elementAsLong(buffers(), index);
}

const char* zuvodAV::formatElement(int flags, unsigned long index) const {
    caContext::checkHere("zuvodAV::toStr", this);
    if (!data)
        return "<not connected>";
    if (index >= dataElements)
        throw epicsExceptionOutOfBounds();
    // Must come before the readingValid test: fitsBuffer() accepts no reply for such a type, so
    // the PV would otherwise show as merely lacking a reading.
    if (valueRequestType(usedDatatype) < 0)
        return "<not accessible>";
    if (!readingValid)
        return "<no valid reading>";
    // Only bit 0 of flags counts here: 3 acts as 1, and 2 as 0.
    return zuvodav::formatElement(buffers(), index, (flags & 1) != 0, stringrep);
}
