// A PV's value access: the checks of what the PV holds; the rest is
// format.cc's, on the buffers alone.
#include "core/pvimpl.h"

using zuvodav::valueRequestType;

using zuvodav::caContext;

// Each accessor reads buffers that the PV's own thread's waits write: from
// another thread it is refused.

const char* zuvodAV::units() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    caContext::checkHere("zuvodAV::units", this);
    return zuvodav::units(s.buffers());
}

int zuvodAV::precision() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    caContext::checkHere("zuvodAV::precision", this);
    return zuvodav::precision(s.buffers());
}

zuvodAV::Limits zuvodAV::limits() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    caContext::checkHere("zuvodAV::limits", this);
    return zuvodav::limits(s.buffers());
}

unsigned zuvodAV::stateCount() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    caContext::checkHere("zuvodAV::stateCount", this);
    return zuvodav::stateCount(s.buffers());
}

const char* zuvodAV::stateName(unsigned index) const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    // stateCount() also makes the thread check for this call, under its own name. With no states
    // it gives 0, so that index 0 is refused too.
    if (index >= stateCount())
        throw epicsExceptionOutOfBounds();
    // stringrep is the PV's one scratch buffer, handed to formatElement() as well: a text placed
    // there lasts only until the next call that writes it.
    return zuvodav::stateName(s.buffers(), index, s.stringrep);
}

unsigned long zuvodAV::lostUpdates() const { return zuvodav::state(*this).lostUpdates; }

epicsAlarmSeverity zuvodAV::alarmSeverity() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    caContext::checkHere("zuvodAV::alarmSeverity", this);
    // A block alone is not enough: sizeBuffers() fills it with zeros, and a severity of 0 means no
    // alarm. Without the readingValid test, a PV that was never read would pass for a healthy one.
    return s.data && s.readingValid ? zuvodav::severityOf(s.data) : epicsSevInvalid;
}

epicsAlarmCondition zuvodAV::alarmStatus() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    caContext::checkHere("zuvodAV::alarmStatus", this);
    // Without a valid reading this gives the same answer as a reading without alarm; hasReading()
    // tells the two apart.
    return s.data && s.readingValid ? zuvodav::conditionOf(s.data) : epicsAlarmNone;
}

epicsTime zuvodAV::timestamp() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    caContext::checkHere("zuvodAV::timestamp", this);
    return s.data && s.readingValid ? zuvodav::stampOf(s.data) : epicsTime();
}

// The order decides which exception a caller sees. For a string PV of 10 elements, index 10 is out
// of bounds and index 3 an invalid conversion, whether or not it was ever read; only a numeric PV
// gets as far as the test for a valid reading.
void zuvodav::PvState::checkNumeric(const zuvodAV& pv, unsigned long index, const char* operation) const {
    caContext::checkHere(operation, &pv);
    if (!sized())
        throw epicsExceptionNoData();
    // The bound is what the buffer holds, not what the last reply carried: with room for 10
    // elements and a reply of 4, index 7 passes.
    if (index >= dataElements)
        throw epicsExceptionOutOfBounds();
    if (!zuvodav::isNumeric(usedDatatype))
        throw epicsExceptionInvalidConversion();
    if (!readingValid)
        throw epicsExceptionNoData();
}

double zuvodAV::toDouble(unsigned long index) const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    s.checkNumeric(*this, index, "zuvodAV::toDouble");
    return zuvodav::elementAsDouble(s.buffers(), index);
}

long zuvodAV::toLong(unsigned long index) const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    s.checkNumeric(*this, index, "zuvodAV::toLong");
    return zuvodav::elementAsLong(s.buffers(), index);
}

const char* zuvodAV::formatElement(int flags, unsigned long index) const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    caContext::checkHere("zuvodAV::toStr", this);
    // Past the thread check, the PV's condition comes back as text, and only a bad index throws.
    // This test comes before the bound, so an unsized PV gives its text for whatever index.
    if (!s.sized())
        return "<not connected>";
    if (index >= s.dataElements)
        throw epicsExceptionOutOfBounds();
    if (valueRequestType(s.usedDatatype) < 0)
        return "<not accessible>";
    if (!s.readingValid)
        return "<no valid reading>";
    return zuvodav::formatElement(s.buffers(), index, (flags & 1) != 0, s.stringrep);
}

caDatatype zuvodAV::datatype() const { return zuvodav::state(*this).usedDatatype; }

bool zuvodAV::hasReading() const {
    const zuvodav::PvState& s = zuvodav::state(*this);
    return s.data && s.readingValid;
}

unsigned long zuvodAV::replyElements() const {
    // lastReplyElements outlives the reading it belongs to: when a get() is refused, readingValid
    // is cleared and the count stays, so it is given only with a valid reading.
    return hasReading() ? zuvodav::state(*this).lastReplyElements : 0;
}

int zuvodAV::requestStatus() const { return zuvodav::state(*this).status; }
