// The labs switches of the settings that open the local agent modes: the QV
// mode brings the workflow cards and the chat with the local service, mode Z
// the chat with Agent Z.
import { useQuery } from "@tanstack/react-query";
import { bridgeSettingsIO, SETTINGS_QUERY } from "../../settings/form";

export interface AgentModes {
  qv: boolean;
  z: boolean;
}

export function useAgentModes(): AgentModes {
  const s = useQuery({ queryKey: SETTINGS_QUERY, queryFn: () => bridgeSettingsIO.read() });
  return { qv: s.data?.agent_qv_mode_enabled === true, z: s.data?.agent_z_mode_enabled === true };
}
