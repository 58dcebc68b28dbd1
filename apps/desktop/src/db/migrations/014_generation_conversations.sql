CREATE TABLE generation_conversations (
  session_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);

CREATE INDEX idx_generation_conversations_conversation ON generation_conversations(conversation_id);
