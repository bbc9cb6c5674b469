#pragma once
// Simulated K3 on a pseudo-terminal: to be written.
