// The product's certificates as PEM text: the service's two server certificates and the two
// roots of the authority that issued them (the worker imports the roots).
#pragma once

const char* serverCertificate(bool rsa);
const char* rootCertificate(bool rsa);
