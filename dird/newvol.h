// Creation of a new volume record from the pool's Label Format.
#pragma once

struct DIR_JCR;
struct MEDIA_DBR;

// Creates a volume record in the pool mr->PoolId (under the catalog lock).
// False, silently, when the pool is full or has no usable Label Format;
// naming and catalog failures are job messages.
bool newVolume(DIR_JCR* jcr, MEDIA_DBR* mr);
