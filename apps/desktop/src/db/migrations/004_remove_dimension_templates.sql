DELETE FROM prompts WHERE kind = 'template';
