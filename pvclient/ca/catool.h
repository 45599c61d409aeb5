// catool.h: what the programs on plain libca (chanpoll, setwait, setwaitmt)
// share, in the spirit of catools' tool_lib: connection-state texts, the width
// of a text a server filled, the texts of a server's alarm fields, and a get
// that libca's bookkeeping cannot hold up.  Each
// program keeps its own records and lines.  Header-only, plain libca.
#ifndef ZUVODAV_CATOOL_H
#define ZUVODAV_CATOOL_H

#include <cstddef>
#include <cstring>

#include <alarm.h>
#include <cadef.h>

namespace zuvodav {

//! The plain programs' text of a channel's state: "not found", "connection
//! lost", "connected", "closed"; a state past the table reads as "closed".
inline const char* channelStateText(chid channel) {
    static const char* const texts[4] = {"not found", "connection lost", "connected", "closed"};
    unsigned state = static_cast<unsigned>(ca_state(channel));
    return texts[state < 4 ? state : 3u];
}

//! The length of a text in a field of `size` that a server filled: such a text
//! need not be terminated inside it.  For printf's "%.*s".
inline int fieldWidth(const char* text, size_t size) {
    const void* end = std::memchr(text, '\0', size);
    return static_cast<int>(end ? static_cast<size_t>(static_cast<const char*>(end) - text) : size);
}

//! A server's severity field as a severity.  A number past the table is read
//! as `beyond`, which differs on purpose: chanpoll prints the plain tools'
//! reading (no alarm), while setwait and the class library show INVALID,
//! since a severity that nobody knows is an alarm all the same.
inline epicsAlarmSeverity severityOf(dbr_short_t severity, epicsAlarmSeverity beyond) {
    epicsUInt16 sevr = static_cast<epicsUInt16>(severity);
    return sevr < ALARM_NSEV ? static_cast<epicsAlarmSeverity>(sevr) : beyond;
}

//! A server's status field as an alarm condition; a number past the table is no alarm.
inline epicsAlarmCondition conditionOf(dbr_short_t status) {
    epicsUInt16 stat = static_cast<epicsUInt16>(status);
    return stat < ALARM_NSTATUS ? static_cast<epicsAlarmCondition>(stat) : epicsAlarmNone;
}

//! ca_array_get of one element, unless libca would refuse it: in 7.0.3.1 a get
//! refused for want of read access or of a connection still counts as
//! outstanding, and the next ca_pend_io would wait out its whole time-out
//! for it (reporting a time-out for replies that all came).  The refusal's
//! status is the one libca gives.
inline int getOne(chtype type, chid channel, void* into) {
    if (ca_state(channel) != cs_conn)
        return ECA_DISCONN;
    if (!ca_read_access(channel))
        return ECA_NORDACCESS;
    return ca_array_get(type, 1, channel, into);
}

} // namespace zuvodav

#endif // ZUVODAV_CATOOL_H
