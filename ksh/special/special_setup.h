// kshstrtspc: set-up of the special requests' layers at gateway start: the
// stylesheet transformer, the export layer (its snapshot header file) and
// the execute directory.
#pragma once

// Called by the gateway's start between the XML layer and the catalog.
void WSQL_InitTransformLayer();
// Called by the gateway's start after the request layer.
void WSQL_InitExportLayer();
