#pragma once

// Raises the soft (and, when lower, the hard) limit of open files; true when the limit was set.
bool setFileDescriptorLimit(int limit);
