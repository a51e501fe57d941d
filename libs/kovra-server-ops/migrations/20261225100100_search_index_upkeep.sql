-- New entries of a GIN index first go to its pending list, which is merged into the index when it
-- grows past gin_pending_list_limit: by the statement that fills it, which then takes a tenth of
-- a second or more. The server merges these lists in the background every second; the limit,
-- high enough that no statement of the server's reaches it between two merges, leaves the merge
-- to a statement only where nothing else merges (no server running while messages are written).
ALTER INDEX "ChannelMessage_channelId_content_trgm_idx" SET (gin_pending_list_limit = 32768);
ALTER INDEX "ChannelMessage_channelId_content_grams_idx" SET (gin_pending_list_limit = 32768);
ALTER INDEX "ChannelMessage_content_trgm_idx" SET (gin_pending_list_limit = 32768);
ALTER INDEX "ChannelMessage_content_grams_idx" SET (gin_pending_list_limit = 32768);
